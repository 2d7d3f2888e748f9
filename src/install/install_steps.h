// The per-user install and the pieces of an install folder that the whole-PC install shares with
// it: the program copied with a backup, the icon file, the launcher, the Apps & features entry,
// the Start-menu shortcut, the firewall step and the start of the installed program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "install/autostart.h"
#include "platform/processes.h"
#include "platform/registry.h"
#include "state/streamer_config.h"
#include "ui/install_failures.h"
#include "ui/setup_pages.h"

namespace kestrovan::install {

inline constexpr char kIconFileName[] = "Kestrovan.ico";
inline constexpr char kOldLauncherFileName[] = "KestrovanStart.exe";
inline constexpr char kShortcutFileName[] = "Kestrovan.lnk";
inline constexpr char kAppsFeaturesKey[] =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kestrovan";
inline constexpr char kProductVersion[] = "0.5.11";
inline constexpr char kMakerWebSite[] = "https://kestrovan.com";
inline constexpr int kLauncherRemoveTries = 20;

// The launcher program this build carries, as the build made it.
std::span<const std::byte> launcher_bytes();

// Kestrovan.ico: the brand pictures, smallest first, each a 32-bit PNG image of the icon file.
std::string icon_file_bytes();

// The per-user install: copies, autostart, listing, shortcut, firewall and the start.
Result<ui::InstallReport, ui::InstallError> install_per_user(
    std::string_view server,
    bool quiet,
    ui::AdminAppsLimit reason,
    const std::optional<state::StreamerConfig>& existing);

// Puts `source` at `target` in `folder`, the previous program kept as "<target>.old" until the
// new one is in place and put back when it is not. A leftover "<target>.old" beside a missing
// target (a copy that was cut short) is put back first.
std::optional<ui::InstallError> copy_program_with_backup(const std::filesystem::path& source,
                                                         const std::filesystem::path& target,
                                                         const std::filesystem::path& folder);
// Puts the kept old program back at `target`: the target removed and, when `moved`, the old file
// renamed to it; six tries with waits growing from 100 ms, then a copy as the last resort.
Result<void, Error> swap_program_files(const std::filesystem::path& target,
                                       const std::filesystem::path& old_copy,
                                       bool moved);

void write_icon_file(const std::filesystem::path& program);
void install_launcher(const std::filesystem::path& folder);

Result<void, Error> write_uninstall_value(platform::RegHive root,
                                          std::string_view name,
                                          const platform::RegValue& value);
Result<void, Error> write_uninstall_text(platform::RegHive root,
                                         std::string_view name,
                                         std::string_view text);
// The eleven values of the Apps & features entry, in their order.
Result<void, Error> write_apps_features_entry(platform::RegHive root,
                                              const std::filesystem::path& program,
                                              const std::filesystem::path& folder);

Result<std::filesystem::path, Error> start_menu_shortcut_path();
// The shortcut's description in the UI language.
std::string_view shortcut_description(core::UiLang lang);
// Writes the Start-menu link on a thread of its own, joined before returning.
std::optional<ui::InstallError> spawn_shortcut_thread(const AutostartOptions& options,
                                                      const std::filesystem::path& program,
                                                      const std::filesystem::path& folder);

// Whether the firewall rule for `program` is present afterwards; with `no_ask` no UAC prompt.
bool add_firewall_rule_elevated(const std::filesystem::path& program, bool no_ask);

// Starts the installed program headless, the folder as its working folder; `environment` changes
// the new process's environment only.
Result<std::unique_ptr<platform::Child>, Error> start_installed_program(
    const AutostartOptions& options,
    const std::filesystem::path& folder,
    std::vector<platform::EnvChange> environment = {});

void refresh_user_install_entries(const AutostartOptions& options,
                                  const std::filesystem::path& program,
                                  const std::filesystem::path& folder);
std::optional<std::string> user_install_logon_task_note();
bool running_installed_agent();

// The running program's path, with the context "finding this program".
Result<std::filesystem::path, ui::InstallError> running_program_path();

// The protected state folder after a per-user autostart: removed only when nothing of the pairing
// or the PIN would be lost with it.
bool protected_folder_can_go(const std::filesystem::path& folder,
                             const std::filesystem::path& pairing_file);

}  // namespace kestrovan::install
