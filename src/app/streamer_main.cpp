// kestrovan-streamer: the main program. Every mode is carried out by its owner, handed to the
// process entry as a hook; a mode whose owner is not built in yet ends with an error naming it.
#include <fmt/format.h>

#include "base/error.h"
#include "core/startup.h"
#include "hub/run_mode.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/services.h"
#include "state/config_paths.h"

namespace {

using kestrovan::core::StartupRunLevel;

StartupRunLevel decide_run_level(bool elevated, bool protected_state) {
  const auto level = kestrovan::state::decide_run_level(
      elevated, protected_state, [](const std::filesystem::path& path) {
        auto facts = kestrovan::platform::files().facts(path);
        return facts.ok() && facts->exists;
      });
  switch (level) {
    case kestrovan::state::StartupRunLevel::Protected:
      return StartupRunLevel::Protected;
    case kestrovan::state::StartupRunLevel::ProtectedByFlag:
      return StartupRunLevel::ProtectedByFlag;
    case kestrovan::state::StartupRunLevel::Ordinary:
      return StartupRunLevel::Ordinary;
    case kestrovan::state::StartupRunLevel::Refused:
      break;
  }
  return StartupRunLevel::Refused;
}

std::optional<int> run_command(const kestrovan::core::Cli& cli,
                               kestrovan::core::StartupState& state) {
  const auto& command = *cli.command;
  if (const auto* run = std::get_if<kestrovan::core::cmd::Run>(&command)) {
    return kestrovan::hub::run_mode(*run, cli, state);
  }
  throw kestrovan::Error::format(
      "the `{}` mode (the command dispatch) is not built into this program yet",
      kestrovan::core::subcommand_name(command));
}

}  // namespace

int main(int argc, char** argv) {
  kestrovan::platform::install(kestrovan::platform::make_host_services());
  kestrovan::core::StartupHooks hooks;
  hooks.decide_run_level = decide_run_level;
  hooks.run_command = run_command;
  return kestrovan::core::streamer_main(argc, argv, hooks);
}
