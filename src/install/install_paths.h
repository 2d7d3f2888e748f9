// Where the two installs live and how program paths are compared: the whole-PC agent's path,
// whether that install is present, and the comparison keys of path texts that the install,
// autostart, firewall and uninstall steps share. No state; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "core/program_file.h"
#include "state/config_paths.h"

namespace kestrovan::install {

// The install folders, the program names in them and the per-user pairing file.
using core::is_machine_installed_agent;
using core::is_user_installed_agent;
using core::kAgentFileName;
using core::kLauncherFileName;
using core::program_files_install_dir;
using core::user_install_dir;
using state::streamer_json_path;

// Program Files\Kestrovan\KestrovanAgent.exe, or the folder's error.
Result<std::filesystem::path, Error> machine_agent_path();
// Whether the whole-PC agent's file exists; false when the folder cannot be found.
bool machine_install_present();

// The comparison key of a path text: '/' as '\', a leading "\\?\" dropped, trailing '\' dropped,
// Unicode lower case (ill-formed UTF-8 read as U+FFFD).
std::string normalized_path_text(std::string_view path);
// Whether `path` is `folder` or lies inside it, by their keys; never for an empty folder key.
bool path_within(std::string_view path, std::string_view folder);
// Both paths' texts in Unicode lower case and compared exactly: the one comparison of program
// paths.
bool paths_equal_ignoring_case(const std::filesystem::path& a, const std::filesystem::path& b);
// Whether `path` lies strictly inside `folder` (by state::to_windows_path).
bool compare_windows_paths(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace kestrovan::install
