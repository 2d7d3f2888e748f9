// kestrovan-sim lock [--no-cover] | unlock | uac on|off | screensaver on|off
// kestrovan-sim service create NAME COMMAND-LINE | start NAME | stop NAME | query NAME
#include <cstdio>

#include "platform/services.h"
#include "platform/sim/sim_service_manager.h"

#include "platform/sim/machine_root.h"
#include "platform/sim/sim_sessions.h"
#include "platform/sim/tools/sim_tool.h"

namespace kestrovan::platform::sim::tool {
namespace {

int done_or_refused(const Outcome<void>& done) {
  return done ? kDone : fail(kRefused, done.error().text);
}

std::optional<bool> on_off(const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "on")
    return true;
  if (args.size() == 1 && args[0] == "off")
    return false;
  return std::nullopt;
}

}  // namespace

int lock_command(const std::vector<std::string>& args) {
  if (args.size() > 1 || (args.size() == 1 && args[0] != "--no-cover"))
    return fail(kBadArgument, "usage: lock [--no-cover]");
  return done_or_refused(lock_session(machine_root(), args.empty()));
}

int unlock_command(const std::vector<std::string>& args) {
  if (!args.empty())
    return fail(kBadArgument, "usage: unlock");
  return done_or_refused(unlock_session(machine_root()));
}

int uac_command(const std::vector<std::string>& args) {
  const auto on = on_off(args);
  if (!on)
    return fail(kBadArgument, "usage: uac on|off");
  return done_or_refused(set_uac(machine_root(), *on));
}

int screensaver_command(const std::vector<std::string>& args) {
  const auto on = on_off(args);
  if (!on)
    return fail(kBadArgument, "usage: screensaver on|off");
  return done_or_refused(set_screensaver(machine_root(), *on));
}

int service_command(const std::vector<std::string>& args) {
  auto& manager = service_manager();
  const auto refused = [](const SysError& e) {
    return fail(kRefused, e.text + " (" + std::to_string(e.code) + ")");
  };
  if (args.size() == 3 && args[0] == "create") {
    ServiceConfig config;
    config.name = args[1];
    config.display_name = args[1];
    config.command_line = args[2];
    auto exists = manager.query(args[1]);
    auto written = manager.create_or_update(config, !exists);
    return written ? kDone : refused(written.error());
  }
  if (args.size() == 2 && args[0] == "start") {
    auto started = manager.start(args[1]);
    return started ? kDone : refused(started.error());
  }
  if (args.size() == 2 && args[0] == "stop") {
    auto sent = manager.control(args[1], win::kServiceControlStop);
    return sent ? kDone : refused(sent.error());
  }
  if (args.size() == 2 && args[0] == "query") {
    auto status = manager.query(args[1]);
    if (!status)
      return refused(status.error());
    const char* state = status->state == win::kServiceRunning        ? "running"
                        : status->state == win::kServiceStartPending ? "start_pending"
                        : status->state == win::kServiceStopPending  ? "stop_pending"
                                                                     : "stopped";
    std::printf("%s %u %u %u\n", state, status->pid, status->exit_code, status->specific_code);
    return kDone;
  }
  return fail(kBadArgument,
              "usage: service create NAME COMMAND-LINE | start NAME | stop NAME | query NAME");
}

}  // namespace kestrovan::platform::sim::tool
