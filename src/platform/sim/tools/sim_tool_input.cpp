// kestrovan-sim input [--since N] | clipboard [set TEXT | hold PID MS]
#include <cstdio>
#include <string>

#include "platform/sim/machine_root.h"
#include "platform/sim/sim_clipboard.h"
#include "platform/sim/state_file.h"
#include "platform/sim/tools/sim_tool.h"

namespace kestrovan::platform::sim::tool {
namespace {

std::optional<uint64_t> number(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 18)
    return std::nullopt;
  return std::stoull(text);
}

}  // namespace

int input_command(const std::vector<std::string>& args) {
  uint64_t since = 0;
  if (args.size() == 2 && args[0] == "--since" && number(args[1])) {
    since = *number(args[1]);
  } else if (!args.empty()) {
    return fail(kBadArgument, "usage: input [--since N]");
  }
  for (const auto& line : read_json_lines(machine_root() / "input.log")) {
    if (line.value("seq", uint64_t{0}) >= since)
      std::printf("%s\n", line.dump().c_str());
  }
  return kDone;
}

int clipboard_command(const std::vector<std::string>& args) {
  const auto root = machine_root();
  if (args.empty()) {
    const auto c = read_json_file(root / "clipboard.json").value_or(nlohmann::json::object());
    std::printf("%s\n", c.dump().c_str());
    return kDone;
  }
  if (args.size() == 2 && args[0] == "set") {
    set_clipboard_text_of_machine(root, args[1]);
    return kDone;
  }
  if (args.size() == 3 && args[0] == "hold" && number(args[1]) && number(args[2]) &&
      *number(args[1]) <= 0xffffffffULL) {
    hold_clipboard_for(root, static_cast<uint32_t>(*number(args[1])),
                       static_cast<int64_t>(*number(args[2])));
    return kDone;
  }
  return fail(kBadArgument, "usage: clipboard [set TEXT | hold PID MS]");
}

}  // namespace kestrovan::platform::sim::tool
