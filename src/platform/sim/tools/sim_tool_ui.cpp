#include <cstdio>
#include <string>
#include <vector>

#include "platform/sim/machine_root.h"
#include "platform/sim/sim_ui_commands.h"
#include "platform/sim/tools/sim_tool.h"

namespace kestrovan::platform::sim::tool {

int ui_command(const std::vector<std::string>& args) {
  if (args.size() < 2)
    return fail(kBadArgument,
                "ui PID click ID | key ENTER|ESCAPE|TAB | type ID TEXT | invoke NAME | "
                "picture WINDOW FILE.png | show");
  uint32_t pid = 0;
  try {
    pid = static_cast<uint32_t>(std::stoul(args[0]));
  } catch (const std::exception&) {
    return fail(kBadArgument, "not a process id: " + args[0]);
  }
  std::string line;
  for (size_t i = 1; i < args.size(); ++i) {
    if (i > 1)
      line.push_back(' ');
    line += args[i];
  }
  const std::string answer = send_ui_command(machine_root(), pid, line);
  if (answer.empty())
    return fail(kRefused, "process " + args[0] + " has no windows to drive");
  if (answer.rfind("ok", 0) != 0)
    return fail(kRefused, answer.size() > 6 ? answer.substr(6) : answer);
  return kDone;
}

}  // namespace kestrovan::platform::sim::tool
