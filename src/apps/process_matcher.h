// Whether a process belongs to a start: a launcher hands over to the real program, a running copy
// takes the start over, a packaged app runs under its own name. Program paths are compared in a
// normal form, a program's installation folder is found by rules that know the folders too
// general to be one app's, and the relation of a process to a start is one of three. Pure text
// logic; the callers fetch the process facts (image path, AppUserModelID, start time).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrovan::apps {

// Trimmed of white space and then of double quotes at both ends, "/" made "\", lower-cased
// (full Unicode), without a leading "\\?\" and without trailing "\" (a lone "\" stays).
std::string normalise_program_path(std::string_view path);

// Whether the folder of the first `depth` components of a normalised path split at "\" (empty
// components kept, component 0 the drive) is too general to be one app's: the drive, Windows,
// Program Files and its shared folders, the users' folders, a profile and its common folders.
bool is_shared_folder(std::span<const std::string> components, size_t depth);

// The normalised folder of the app the program belongs to: a packaged app's package folder under
// WindowsApps; else the program's own folder, or the one above it when that is a binaries folder
// ("bin", "x64", ...); none for a shared folder or a path without a drive.
std::optional<std::string> install_folder_of(std::string_view program_path);

// The matcher a start keeps to judge processes.
struct ProcessMatcher {
  ProcessMatcher(std::string_view program_path,
                 std::optional<std::string> app_user_model_id,
                 uint64_t start_time);

  std::string program_file_name;  // after the path's last "\" or "/", case kept
  std::optional<std::string> install_folder;
  std::optional<std::string> program_path;  // normalised; none for a bare file name
  std::optional<std::string> app_user_model_id;
  uint64_t start_time = 0;  // FILETIME of the start; 0 unknown
};

// How a process relates to a start; the numbers are stored and logged.
enum class LaunchRelation : uint8_t { InInstallFolder = 0, SameProgram = 1, SameAppId = 2 };

// "its program is in the app's installation folder", "it runs the program started", "it has
// the app's AppUserModelID".
std::string_view launch_relation_text(LaunchRelation relation);
// The relation's text, or "none".
std::string_view launch_relation_text(std::optional<LaunchRelation> relation);

// The first that holds: the process's program lies in the installation folder; the two
// AppUserModelIDs are equal (ASCII case ignored); it runs the program started (by path when
// both paths are known, else by file name); none.
std::optional<LaunchRelation> launch_relation_of_process(
    const ProcessMatcher& matcher,
    std::string_view exe_name,
    const std::optional<std::string>& image_path,
    const std::optional<std::string>& app_id);

// Whether the process started at or after the start (known) and its program lies in the
// installation folder.
bool began_in_install_folder(const ProcessMatcher& matcher,
                             uint64_t start_time,
                             const std::optional<std::string>& image_path);

// Equal ignoring ASCII case; and, for the calculator only, "calc.exe" expected matches
// "calculator.exe" or "CalculatorApp.exe" observed (in that direction only).
bool exe_names_match(std::string_view expected, std::string_view observed);

}  // namespace kestrovan::apps
