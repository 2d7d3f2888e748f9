#include "platform/sim/sim_input.h"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "platform/sim/faults.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_sessions.h"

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

// Moves the pointer as one inserted mouse record says: absolute 0..65535 over the virtual
// screen, relative in pixels; it stays on the virtual screen. Whether it moved at all.
bool move_pointer(DesktopEdit& edit, const MouseInput& m) {
  if ((m.flags & win::kMouseEventMove) == 0)
    return false;
  const Rect vs = edit.monitors.virtual_screen();
  if (vs.right <= vs.left || vs.bottom <= vs.top)
    return true;
  SimCursor& c = edit.state.cursor;
  int64_t x = c.x, y = c.y;
  if (m.flags & win::kMouseEventAbsolute) {
    x = vs.left + (static_cast<int64_t>(std::clamp(m.dx, 0, 65535)) * (vs.right - vs.left)) / 65536;
    y = vs.top + (static_cast<int64_t>(std::clamp(m.dy, 0, 65535)) * (vs.bottom - vs.top)) / 65536;
  } else {
    x += m.dx;
    y += m.dy;
  }
  c.x = static_cast<int32_t>(std::clamp<int64_t>(x, vs.left, vs.right - 1));
  c.y = static_cast<int32_t>(std::clamp<int64_t>(y, vs.top, vs.bottom - 1));
  return true;
}

}  // namespace

SimInput::SimInput(std::filesystem::path root) : store_(root), session_(root / "session.json") {}

uint32_t SimInput::send(std::span<const InputRecord> records) {
  if (records.empty())
    return 0;
  const std::string desktop = current_thread_desktop();
  const bool on_input_desktop = desktop == session_input_desktop(session_);
  // The input.send fault leaves the last "short" records of the call out.
  size_t insertable = on_input_desktop ? records.size() : 0;
  if (auto fault = take_fault(store_.root(), "input.send")) {
    const auto fewer = fault->fields.value("short", static_cast<int64_t>(records.size()));
    insertable -= std::min<size_t>(insertable, static_cast<size_t>(std::max<int64_t>(fewer, 0)));
  }
  uint32_t inserted = 0;
  bool mouse_moved = false;
  const auto log = store_.root() / "input.log";
  (void)store_.modify([&](DesktopEdit& edit) -> Outcome<void> {
    DesktopState& state = edit.state;
    const int64_t now = machine_now_ms();
    const auto by = static_cast<uint32_t>(::getpid());
    const SimWindow* front = state.find(state.foreground);
    for (size_t i = 0; i < records.size(); ++i) {
      const auto& record = records[i];
      const bool insert = i < insertable;
      json line = record_json(record);
      const SimWindow* under = state.window_at(state.cursor.x, state.cursor.y);
      line["seq"] = state.next_input++;
      line["t"] = now;
      line["by"] = by;
      line["desktop"] = desktop;
      line["inserted"] = insert;
      line["cursor"] = {state.cursor.x, state.cursor.y};
      line["under"] = under ? json(handle_text(under->id)) : json(nullptr);
      line["fg"] = front ? json(handle_text(front->id)) : json(nullptr);
      line["fg_pid"] = front ? json(front->pid) : json(nullptr);
      append_json_line(log, line);
      if (insert) {
        if (const auto* m = std::get_if<MouseInput>(&record))
          mouse_moved = move_pointer(edit, *m) || mouse_moved;
        state.last_input = LastInput{now, by, std::holds_alternative<KeyInput>(record)};
        ++inserted;
      }
    }
    return {};
  });
  // Any mouse move ends the screen saver.
  if (mouse_moved && session_.get().value("screensaver", false))
    (void)set_screensaver(store_.root(), false);
  return inserted;
}

}  // namespace kestrovan::platform::sim
