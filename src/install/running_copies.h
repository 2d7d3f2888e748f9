// Running copies of a program file and installs left under the product's old name. Install,
// uninstall and the autostart commands replace or remove a program file that may be running:
// its copies are asked to quit through their tray window first and only then terminated; copies
// that run as administrator are reported by id and ended elevated through taskkill.exe.
// Blocking, on the caller's thread (up to 10 s per copy, window messages keep flowing).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop.h"

namespace kestrovan::install {

// The tray's top-level window; its menu command 1 makes the streamer quit.
inline constexpr char kTrayWindowClass[] = "KestrovanTray";
inline constexpr uint32_t kTrayQuitCommand = 1;
// How long a copy is given to quit when asked, and to go once terminated.
inline constexpr uint32_t kStopWaitMs = 5'000;

// The install under the product's earlier app name.
inline constexpr char kOldAppName[] = "KestrovanApp";
inline constexpr char kOldUninstallKey[] =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KestrovanApp";

// Whether the process's full image name is `program` (letter case aside); false when the name
// cannot be read.
bool process_runs_program(uint32_t pid, const std::filesystem::path& program);

// Ends every other process that runs `program`, except the kept ids and, with an owner filter
// (a SID text), the processes of other users: politely through the tray window, else by
// terminating it. The ids of matching copies that could not be opened to be ended (they run as
// administrator).
std::vector<uint32_t> stop_installed_streamer(const std::filesystem::path& program,
                                              std::span<const uint32_t> kept,
                                              const std::optional<std::string>& owner_sid);
// stop_installed_streamer of this user's copies; empty (and nothing stopped) when whose this
// process is cannot be told.
std::vector<uint32_t> stop_own_copies(const std::filesystem::path& program);

// Whether another process of this user in this interactive session runs `program` and has its
// tray window; false in session 0 or an unknown session.
bool another_copy_in_session(const std::filesystem::path& program, std::span<const uint32_t> kept);

// The first top-level "KestrovanTray" window of the process.
std::optional<platform::WindowId> find_tray_window(uint32_t pid);

// taskkill.exe's arguments that end the ids running the image: /f /fi "IMAGENAME eq {}" and
// " /pid N" for each id in order.
std::string taskkill_arguments(std::string_view image, std::span<const uint32_t> pids);

// Copies of one image that stop_installed_streamer could not end.
struct StopEntry {
  std::string image;
  std::vector<uint32_t> pids;
};
// Ends the copies that run as administrator through taskkill.exe run elevated (60 s each); with
// `no_ask` it only prints their ids.
void stop_elevated_streamer(const std::vector<StopEntry>& entries, bool no_ask);

// Removes an install under the old name (its folder with its running copies ended, its Start
// menu link and its Apps & features key); never fails, the log tells what stays.
void remove_old_installs(const std::filesystem::path& running_program);

}  // namespace kestrovan::install
