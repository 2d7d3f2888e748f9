// Where the program's configuration and state live: the per-user folders, the administrators'
// protected state folder, the two configuration files and the run level that chooses between them.
//
// The folders come from PathFacts, which the process installs once (the known folders and the
// process token's user); until then a default reads the Windows-named environment variables
// (APPDATA, LOCALAPPDATA, ProgramData) and has no user SID.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "core/run_level.h"

namespace kestrovan::state {

class PathFacts {
 public:
  virtual ~PathFacts() = default;
  virtual std::optional<std::filesystem::path> roaming_app_data() const = 0;
  virtual std::optional<std::filesystem::path> local_app_data() const = 0;
  virtual std::optional<std::filesystem::path> program_data() const = 0;
  // The text form of the process token's user's SID; none when it cannot be found.
  virtual std::optional<std::string> user_sid() const = 0;
};

// The installed facts (the default one when none is installed).
const PathFacts& path_facts();
// Installs `facts` for the process; null restores the default. Returns the previous one.
std::unique_ptr<PathFacts> install_path_facts(std::unique_ptr<PathFacts> facts);
// The facts of the platform's machine family (known folders) and tokens family (this process's
// user), for the program's main to install once the platform services are.
std::unique_ptr<PathFacts> make_platform_path_facts();

// The per-user folders of a project (qualifier, organisation, application): organisation then
// application below the known folder (an empty organisation adds nothing; the qualifier is not
// used), with config, data and cache below that. Each is none when its known folder is.
struct UserFolders {
  std::optional<std::filesystem::path> config;        // roaming app data
  std::optional<std::filesystem::path> data;          // roaming app data
  std::optional<std::filesystem::path> local_data;    // local app data
  std::optional<std::filesystem::path> cache;         // local app data
  std::optional<std::filesystem::path> local_config;  // local app data
};
UserFolders user_folders(std::string_view organisation, std::string_view application);
// The current project's: (empty, empty, "Kestrovan").
UserFolders kestrovan_user_folders();
// An earlier release's, named only by the clean-up of old installs.
UserFolders legacy_user_folders();  // ("com", "morvex", "Corvalith")

// The normal text in which paths are compared: lossy UTF-8, '/' as '\', trailing '\' removed,
// lower-cased by the Unicode rules.
std::string to_windows_path(const std::filesystem::path& path);
// True when `path` lies strictly inside `folder` (a path equal to the folder is not inside).
bool is_strictly_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// ProgramData\Kestrovan, the folder whose files get the administrators' access list; none when
// ProgramData cannot be found.
std::optional<std::filesystem::path> program_data_kestrovan();
// ProgramData\Kestrovan\<user SID>. Throws Error "finding ProgramData", or the SID lookup's.
std::filesystem::path protected_state_dir();
// streamer.json in the per-user configuration folder (Kestrovan\config under roaming app data),
// or the bare name when the folder cannot be found. Never fails.
std::filesystem::path streamer_json_path();

struct ConfigPaths {
  std::filesystem::path pairing_file;
  std::filesystem::path settings_file;
};

// The two files; with a protected folder only its own streamer.json and streamer.toml are used
// and any other given path is refused (Error).
ConfigPaths resolve_config_paths(const std::optional<std::filesystem::path>& protected_dir,
                                 const std::optional<std::filesystem::path>& config,
                                 const std::optional<std::filesystem::path>& settings);
std::filesystem::path check_protected_config_path(const std::filesystem::path& protected_dir,
                                                  std::string_view label,
                                                  const std::optional<std::filesystem::path>& given,
                                                  std::string_view file_name);

using core::StartupRunLevel;

// The run level of the `run` mode. `pairing_readable` tells whether the metadata of a file can be
// read (the platform files family in production).
StartupRunLevel decide_run_level(
    bool elevated,
    bool protected_flag,
    const std::function<bool(const std::filesystem::path&)>& pairing_readable);

// The error of a Task Scheduler thread that ended by an exception; the payload is dropped.
Error task_scheduler_panic_error(std::exception_ptr payload);

// The same, with "can be read" meaning that the platform files family finds the file.
StartupRunLevel decide_run_level(bool elevated, bool protected_flag);

// The state files beside the pairing file.
std::filesystem::path sibling_of(const std::filesystem::path& pairing_file, std::string_view name);
std::filesystem::path managed_json_path(const std::filesystem::path& pairing_file);
std::filesystem::path codec_choice_path(const std::filesystem::path& pairing_file);
std::filesystem::path pairing_now_path(const std::filesystem::path& pairing_file);
std::filesystem::path games_json_path(const std::filesystem::path& pairing_file);
std::filesystem::path pin_folder(const std::filesystem::path& pairing_file);  // "direct"

// The local part of signing the PC out: removes pairing-now.json, managed.json, and in "direct"
// pin_phones.json and pin_attempts.json (missing ones are fine). Throws Error "removing {}".
void remove_pairing_bound_files(const std::filesystem::path& pairing_file);

}  // namespace kestrovan::state
