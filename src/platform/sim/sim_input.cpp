#include "platform/sim/sim_input.h"

#include <unistd.h>

#include <fmt/format.h>

#include "platform/sim/sim_desktop.h"

namespace kestrovan::platform::sim {
namespace {

using nlohmann::json;

json record_json(const InputRecord& record) {
  if (const auto* m = std::get_if<MouseInput>(&record)) {
    return {{"kind", "mouse"},
            {"dx", m->dx},
            {"dy", m->dy},
            {"data", m->mouse_data},
            {"flags", fmt::format("0x{:x}", m->flags)}};
  }
  const auto& k = std::get<KeyInput>(record);
  return {
      {"kind", "key"}, {"vk", k.vk}, {"scan", k.scan}, {"flags", fmt::format("0x{:x}", k.flags)}};
}

}  // namespace

SimInput::SimInput(std::filesystem::path root) : store_(root), session_(root / "session.json") {}

uint32_t SimInput::send(std::span<const InputRecord> records) {
  if (records.empty())
    return 0;
  const bool insert = !input_desktop_elsewhere(session_);
  uint32_t inserted = 0;
  const auto log = store_.root() / "input.log";
  (void)store_.modify([&](DesktopEdit& edit) -> Outcome<void> {
    DesktopState& state = edit.state;
    const int64_t now = machine_now_ms();
    const auto by = static_cast<uint32_t>(::getpid());
    const SimWindow* front = state.find(state.foreground);
    for (const auto& record : records) {
      json line = record_json(record);
      const SimWindow* under = state.window_at(state.cursor.x, state.cursor.y);
      line["seq"] = state.next_input++;
      line["t"] = now;
      line["by"] = by;
      line["desktop"] = "Default";
      line["inserted"] = insert;
      line["cursor"] = {state.cursor.x, state.cursor.y};
      line["under"] = under ? json(handle_text(under->id)) : json(nullptr);
      line["fg"] = front ? json(handle_text(front->id)) : json(nullptr);
      line["fg_pid"] = front ? json(front->pid) : json(nullptr);
      append_json_line(log, line);
      if (insert) {
        state.last_input = LastInput{now, by, std::holds_alternative<KeyInput>(record)};
        ++inserted;
      }
    }
    return {};
  });
  return inserted;
}

}  // namespace kestrovan::platform::sim
