// kestrovan-sim lock [--no-cover] | unlock | uac on|off | screensaver on|off
#include <cstdio>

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

}  // namespace kestrovan::platform::sim::tool
