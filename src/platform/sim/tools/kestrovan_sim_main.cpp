// kestrovan-sim: arranges and reads the simulated machine at $KESTROVAN_SIM_ROOT.
//   kestrovan-sim monitor set JSON...
//   kestrovan-sim window open JSON | move H L,T,R,B | set H JSON | front H | close H
//   kestrovan-sim show --png FILE [--rect L,T,R,B]
//   kestrovan-sim trust add CERT.pem
//   kestrovan-sim duplicate [--monitor N] [--frames K] [--timeout-ms T] [--png-dir DIR]
//   kestrovan-sim encoder set JSON | clear
//   kestrovan-sim lock [--no-cover] | unlock | uac on|off | screensaver on|off
//   kestrovan-sim service create NAME COMMAND-LINE | start NAME | stop NAME | query NAME
//   kestrovan-sim input [--since N] | clipboard [set TEXT | hold PID MS]
//   kestrovan-sim ui PID click ID | key ENTER|ESCAPE|TAB | type ID TEXT | invoke NAME |
//     picture WINDOW FILE.png | show
//   kestrovan-sim persona cmd.exe|netsh.exe|chcp.com|schtasks.exe ARGS... (System32's tools)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/sim/machine_root.h"
#include "platform/sim/sim_firewall.h"
#include "platform/sim/tools/sim_tool.h"

namespace tool = kestrovan::platform::sim::tool;

int main(int argc, char** argv) {
  kestrovan::platform::install(kestrovan::platform::make_host_services());
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty())
    return tool::fail(
        tool::kBadArgument,
        "no command (monitor, window, show, trust, duplicate, encoder, lock, unlock, uac, "
        "screensaver, service, input, clipboard or ui)");
  const std::string command = args.front();
  args.erase(args.begin());
  if (command == "persona" && !args.empty()) {
    const std::string persona = args.front();
    args.erase(args.begin());
    std::optional<std::string> raw;
    if (const char* line = std::getenv("KESTROVAN_SIM_COMMAND_LINE"))
      raw = line;
    const auto answer = kestrovan::platform::sim::run_tool_persona(
        kestrovan::platform::sim::machine_root(), persona, args, raw);
    std::fwrite(answer.out.data(), 1, answer.out.size(), stdout);
    return answer.code;
  }
  if (command == "monitor")
    return tool::monitor_command(args);
  if (command == "window")
    return tool::window_command(args);
  if (command == "show")
    return tool::show_command(args);
  if (command == "trust")
    return tool::trust_command(args);
  if (command == "duplicate")
    return tool::duplicate_command(args);
  if (command == "encoder")
    return tool::encoder_command(args);
  if (command == "lock")
    return tool::lock_command(args);
  if (command == "unlock")
    return tool::unlock_command(args);
  if (command == "uac")
    return tool::uac_command(args);
  if (command == "service")
    return tool::service_command(args);
  if (command == "screensaver")
    return tool::screensaver_command(args);
  if (command == "input")
    return tool::input_command(args);
  if (command == "clipboard")
    return tool::clipboard_command(args);
  if (command == "ui")
    return tool::ui_command(args);
  return tool::fail(tool::kBadArgument, "unknown command \"" + command + "\"");
}
