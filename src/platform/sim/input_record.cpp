#include "platform/sim/input_record.h"

#include <limits>

#include "platform/sim/state_file.h"

namespace kestrovan::platform::sim {

using nlohmann::json;

std::filesystem::path input_counters_path(const std::filesystem::path& root) {
  return root / "input.json";
}

std::filesystem::path received_log_path(const std::filesystem::path& root) {
  return root / "received.log";
}

InputCounters input_counters_from_json(const json& value) {
  InputCounters c;
  if (!value.is_object())
    return c;
  if (const auto it = value.find("next_input"); it != value.end() && it->is_number_unsigned())
    c.next_input = std::max<uint64_t>(it->get<uint64_t>(), 1);
  if (const auto it = value.find("last_input"); it != value.end() && it->is_object()) {
    LastInput last;
    const json& v = *it;
    if (v.contains("t") && v["t"].is_number_integer())
      last.t_ms = v["t"].get<int64_t>();
    if (v.contains("by") && v["by"].is_number_unsigned() &&
        v["by"].get<uint64_t>() <= std::numeric_limits<uint32_t>::max())
      last.by = v["by"].get<uint32_t>();
    last.key = v.value("kind", json("mouse")) == "key";
    c.last_input = last;
  }
  return c;
}

json to_json(const InputCounters& c) {
  return {{"next_input", c.next_input},
          {"last_input", c.last_input ? json{{"t", c.last_input->t_ms},
                                             {"by", c.last_input->by},
                                             {"kind", c.last_input->key ? "key" : "mouse"}}
                                      : json(nullptr)}};
}

InputCounters read_input_counters(const std::filesystem::path& root) {
  return input_counters_from_json(read_json_file(input_counters_path(root)).value_or(json()));
}

json received_by(const std::filesystem::path& root, WindowId window) {
  const std::string handle = handle_text(window);
  json out = json::array();
  for (auto& line : read_json_lines(received_log_path(root))) {
    if (!line.is_object() || line.value("window", json()) != handle)
      continue;
    line.erase("window");
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace kestrovan::platform::sim
