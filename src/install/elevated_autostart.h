// The start at every sign-in with the user's highest privileges: `install-autostart --elevated`.
// Such a start may run nothing the user alone can change, so the program must lie under Program
// Files (in folders only administrators may change) and the pairing and PIN files move into the
// administrators' state folder, where the task's streamer reads them (--protected-state). Also the
// move back that the per-user autostart and `uninstall-autostart` perform.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "install/autostart.h"
#include "platform/machine.h"
#include "state/streamer_config.h"

namespace kestrovan::install {

enum class ProgramLocation { UserFolder, ProgramFiles, Elsewhere };

// Where the program lies: under a user folder, under Program Files (and no "." or ".." on the
// way), or elsewhere. Paths are compared by normalized_path_text, by whole components.
ProgramLocation program_location_kind(std::string_view program,
                                      std::span<const std::string> program_files,
                                      std::span<const std::string> user_folders);

// The paths of the known folders, as text; the ones that cannot be found are left out.
std::vector<std::string> known_folder_paths(std::span<const platform::KnownFolder> ids);

// Writes a state file: the path, its bytes, whether it is private.
using StateFileWriter =
    std::function<Result<void, Error>(const std::filesystem::path&, std::string_view, bool)>;
// The marker beside the pairing file naming `folder`, written plainly by `writer`.
Result<void, Error> write_elevated_marker(const std::filesystem::path& pairing_file,
                                          const std::filesystem::path& folder,
                                          const StateFileWriter& writer);

// What moving the state in did.
struct MoveOutcome {
  std::optional<state::StreamerConfig> moved;  // the pairing moved
  bool kept = false;  // the administrators' folder already held a pairing, and none was moved
  std::optional<std::filesystem::path> settings_left;  // the user's settings file, never moved
};
std::vector<std::string> state_move_lines(const MoveOutcome& outcome,
                                          const std::filesystem::path& folder);

// Brings a moved pairing back beside the user's pairing file and removes the administrators'
// folder; the lines to show. Never fails: what stays becomes a line and a log event.
std::vector<std::string> move_state_back_from_elevated(const AutostartOptions& options);

// install_autostart with `elevated` true.
Result<std::string, Error> install_elevated_autostart(const AutostartOptions& options);

}  // namespace kestrovan::install
