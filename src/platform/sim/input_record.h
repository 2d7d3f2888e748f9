// What injected input leaves on the simulated machine beside input.log, kept out of
// desktop/windows.json so that an input does not rewrite every window:
//   input.json    the counter of input.log's `seq` and the machine's last inserted input (which
//                 the foreground lock and GetLastInputInfo go by), replaced whole:
//                   {"next_input":42,"last_input":{"t":1843211,"by":5120,"kind":"key"}}
//   received.log  what reached each window, one JSON line per press or delivered text:
//                   {"window":"0x10012","seq":41,"button":"left","at":[960,540]}
//                   {"window":"0x10012","seq":43,"text":"A"}
// Both sit at the machine root and are written under the root lock. Window handles are never
// reused, so a window's items are the lines with its handle.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/sim/desktop_state.h"

namespace kestrovan::platform::sim {

struct InputCounters {
  uint64_t next_input = 1;  // the next input.log `seq`
  std::optional<LastInput> last_input;
};

std::filesystem::path input_counters_path(const std::filesystem::path& root);
std::filesystem::path received_log_path(const std::filesystem::path& root);

// input.json's content; members that are missing or of the wrong kind keep their defaults.
InputCounters input_counters_from_json(const nlohmann::json& value);
nlohmann::json to_json(const InputCounters& counters);
// Reads input.json (defaults when it is missing or broken).
InputCounters read_input_counters(const std::filesystem::path& root);

// What reached the window, oldest first, each item without its "window" member.
nlohmann::json received_by(const std::filesystem::path& root, WindowId window);

}  // namespace kestrovan::platform::sim
