// The process entry of kestrovan-streamer: `streamer_main` builds the runtime, runs `run_main`
// and ends the process by the exit rule (exit_rule.h). `run_main` parses the command line, sends
// the two lock modes straight to their owner, and for every other mode makes the process DPI
// aware, installs the TLS provider, refuses what a Store package cannot do, releases a console
// made for setup alone, chooses the log file, decides the run level of `run`, sets up logging,
// installs the panic hook and the console control handler, and runs the command.
//
// The owners of the modes and of the steps that belong to other subsystems are hooks filled by
// the program's main; a hook left empty is a part not built into this program, and a mode that
// needs it ends with an error that names what is missing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/cli.h"
#include "core/run_level.h"
#include "core/runtime.h"

namespace kestrovan::core {


// What start-up hands to the command, owned by run_main for the life of the mode.
struct StartupState {
  Runtime* runtime = nullptr;
  std::optional<std::filesystem::path> log_file;
  std::optional<std::filesystem::path> tray_log_file;  // the same path, for the run mode's tray
  std::optional<StartupRunLevel> run_level;            // only for `run`
  bool protected_flag = false;
  // Making the Administrators group the owner of new files failed (only `run` at a protected
  // level); held, not raised, so that the run mode reports it once logging exists.
  std::optional<Error> owner_error;
  // This process's arguments after the program's name.
  std::vector<std::string> args;
};

struct StartupHooks {
  // The lock-screen service and its secure-desktop helper; they set up their own logging.
  std::function<void()> run_lock_service;
  std::function<void(const cmd::LockHelper&)> run_lock_helper;
  // Installs the process-wide TLS crypto provider (a second install is ignored by the owner).
  std::function<void()> install_tls_provider;
  // The streamer's own log file in the per-user data folder.
  std::function<std::filesystem::path()> streamer_log_path;
  // The whole-PC install folder; nullopt when it cannot be found.
  std::function<std::optional<std::filesystem::path>()> program_files_install_dir;
  // The run level of `run` from the token's elevation and `--protected-state`.
  std::function<StartupRunLevel(bool elevated, bool protected_state)> decide_run_level;
  // Makes the Administrators group the owner of new files; the error when that failed.
  std::function<std::optional<Error>()> make_admins_owner_of_new_files;
  // The command dispatch: throws the Error that ends the mode; returns nullopt on success, or
  // the exit code with which the mode ends the process itself (no "ending:" event then).
  std::function<std::optional<int>(const Cli&, StartupState&)> run_command;
};

// The program's entry; returns the process's exit code.
int streamer_main(int argc, char** argv, const StartupHooks& hooks);

// The main function. Returns nullopt for success or the exit code to end with (the parser's
// answer, or a mode's own code); an Error leaving it ends the process by the exit rule.
std::optional<int> run_main(const std::vector<std::string>& args,
                            const StartupHooks& hooks,
                            Runtime& runtime);

// Shows `text` in the product's message box first when `show_box` is set, then returns an Error
// whose text is exactly `text`.
Error store_refusal(std::string_view text, bool show_box);

// A topmost information box captioned "Kestrovan", brought to the front, without owner; blocks
// until it is closed.
void product_message_box(std::string_view text);

// Per-monitor v2, else per-monitor, else system DPI awareness. What came of it, for the log
// once logging exists.
enum class DpiOutcome { PerMonitor, SystemOnly, Failed };
DpiOutcome make_process_dpi_aware();
void log_dpi_outcome(DpiOutcome outcome);

// The console control handler: logs the event as a warning and leaves its handling to the
// system (which ends the process).
std::string_view console_event_name(uint32_t event);
void log_console_event(uint32_t event);
void install_console_ctrl_handler();

// Logs an uncaught exception ("panic: ", its description and the stack) at error level, then
// lets the previous terminate handler end the process.
void install_panic_hook();

}  // namespace kestrovan::core
