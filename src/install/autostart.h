// The start at sign-in: for one user the Run value "Kestrovan" under HKEY_CURRENT_USER, whose
// command starts the program hidden (through the launcher beside it, else the console host with
// "--headless"); with the highest privileges the logon task of `install-autostart --elevated`.
// The two subcommands, the Run value itself (read, write, remove, refresh), the logon command line
// and the default log file of a streamer started at logon. The registry work runs on the calling
// thread; Task Scheduler work on threads of its own.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "core/cli.h"
#include "hub/launcher_watch.h"
#include "install/command_lines.h"

namespace kestrovan::install {

// What an autostart entry starts; unset members take their defaults.
struct AutostartOptions {
  std::vector<std::string> extra_args;                 // after `run --tray`
  std::optional<std::filesystem::path> program;        // the running program
  std::optional<std::filesystem::path> pairing_file;   // --config
  std::optional<std::filesystem::path> settings_file;  // --settings
  std::optional<std::filesystem::path> log_file;       // streamer_log_path()
};

inline constexpr char kRunKeyPath[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr char kRunValueName[] = "Kestrovan";
// Names older releases used; only ever removed.
inline constexpr std::string_view kLegacyRunValueNames[] = {"Corvalith Streamer", "KestrovanApp"};
// The most a Run value may take with its terminating NUL; a longer one reads as absent.
inline constexpr size_t kRunValueMaxBytes = 8'192;

// Sets up the start at sign-in (the Run value, or with `elevated` the logon task) and gives the
// lines to show, joined by "\n".
Result<std::string, Error> install_autostart(const AutostartOptions& options, bool elevated);
// Removes every start at sign-in of this user, brings a moved pairing back and gives the lines.
Result<std::string, Error> uninstall_autostart();

// The value "Kestrovan"; none when it is missing, longer than kRunValueMaxBytes or unreadable.
std::optional<std::string> read_run_value();
// Error "could not write the Run key" over the system's.
Result<void, Error> write_run_value(std::string_view command_line);
// Deletes each value in order; true when one was deleted. A missing one is skipped; any other
// failure ends the list with "could not remove the Run key value: {}".
Result<bool, Error> remove_run_value(std::span<const std::string_view> names);
// "Kestrovan", then the legacy names.
Result<bool, Error> remove_all_run_values();
// Rewrites an existing value that differs from the command for the options.
Result<void, Error> refresh_run_value(const AutostartOptions& options);

// The Run value's command: through the launcher beside the program when that is a window
// program (never the launcher starting itself), else the headless console command.
Result<LogonCommand, Error> autostart_command(const AutostartOptions& options);
// The console host with "--headless" and the program's logon arguments; the program itself
// (with a warning) where that console host is missing.
Result<LogonCommand, Error> headless_console_command(const AutostartOptions& options);
// The program, "--log-file" and the log, "--config", "--settings" (each when set), "run",
// "--tray", then the extra arguments.
std::vector<std::string> logon_run_arguments(std::string_view program,
                                             std::string_view log_file,
                                             const AutostartOptions& options);
// The options' program, else the running program's path ("finding this program's path").
Result<std::filesystem::path, Error> autostart_program(const AutostartOptions& options);
// "streamer.log" in the product's per-user local data folder, else C:\Kestrovan\streamer.log.
std::filesystem::path streamer_log_path();

using hub::command_line_args_if_program;
using hub::spawn_launcher_watch;

// The subcommands as the dispatcher runs them: the options from the command line, the text to
// print (the firewall rule's step included). The owners' errors end the command.
AutostartOptions autostart_options_for(const core::cmd::InstallAutostart& command,
                                       const std::optional<std::filesystem::path>& config,
                                       const std::optional<std::filesystem::path>& settings);
std::string install_autostart_command(const core::cmd::InstallAutostart& command,
                                      const std::optional<std::filesystem::path>& config,
                                      const std::optional<std::filesystem::path>& settings);
std::string uninstall_autostart_command();

}  // namespace kestrovan::install
