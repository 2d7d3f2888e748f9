// The command dispatch: settles where the pairing details and settings live, then hands each
// subcommand to its owner and prints what the owner returns. A mode whose owner is not built into
// this program ends with an error that names what is missing.
#pragma once

#include <functional>
#include <optional>

#include "core/cli.h"
#include "core/startup.h"
#include "state/config_paths.h"

namespace kestrovan::app {

// Owners of modes that live outside the dispatch; an empty one is not built in.
struct ModeOwners {
  // The run mode, with the resolved paths.
  std::function<
      std::optional<int>(const core::Cli&, core::StartupState&, const state::ConfigPaths&)>
      run;
};
// Filled by the program's main before the command runs.
ModeOwners& mode_owners();

// The process entry's command hook: throws the Error that ends the mode; returns nullopt on
// success, or the exit code with which the mode ends the process itself.
std::optional<int> run_command(const core::Cli& cli, core::StartupState& startup);

}  // namespace kestrovan::app
