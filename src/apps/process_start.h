// How an app is started as a process: console programs in a console window of their own (through
// the console host) or without one, batch scripts through cmd.exe, everything else as it is; the
// Windows quoting of the command lines these starts build; and the one process-wide lock that a
// start which must not hand down this process's standard handles takes.
//
// Starts run on the launch's blocking worker; several launches may start programs at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "apps/apps_manager.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/processes.h"
#include "platform/tokens.h"
#include "state/settings.h"

namespace kestrovan::apps {

// A start that failed, with the system error it came from when there was one (2 and 3: not
// found, 740: elevation required), so that the session can tell them apart.
struct StartFailure {
  std::string text;
  std::optional<int32_t> system_code;
};

// The Windows quoting of one argument: "" for an empty one; quotes around one that holds a space
// or a tab; a double quote as \" with the backslashes before it doubled; in a quoted argument the
// backslashes at its end doubled before the closing quote.
std::string quote_command_line_arg(std::string_view arg);

// "--", then for the program and each argument a space and the item quoted: the console host's
// argument text.
std::string build_app_command_line(std::string_view program, std::span<const std::string> args);

// SystemRoot's (else windir's) System32\conhost.exe when it exists.
std::optional<std::filesystem::path> conhost_path();

// The extension is "cmd" or "bat" (ASCII case ignored).
bool is_batch_script(std::string_view path);

// The argument text where a whole command line is built: empty without arguments; for cmd.exe
// a space and cmd.exe's own argument text; else a space and each argument quoted.
std::string app_argument_text(std::string_view program, std::span<const std::string> args);

// The argument text of a batch script: each argument quoted, and cmd.exe's command characters
// (& | < > ^) outside quotes escaped with ^, so that no argument can start a second command.
// None when an argument holds "%", which cmd.exe expands even inside quotes.
std::optional<std::string> batch_argument_text(std::span<const std::string> args);

// "<cmd>" /e:ON /v:OFF /d /c ""<script>"<argument text>"
std::string batch_command_line(std::string_view cmd_path,
                               std::string_view script,
                               std::string_view argument_text);

// The program path of a command: %NAME% expanded, then resolved; the expanded text when it does
// not resolve. A command written as a command line ("\"C:\Program Files\x.exe\" /a") gives its
// program (program_paths.h).
std::string app_program_path(std::string_view command);
// The arguments a command written as a command line holds after its program, %NAME% expanded
// first; none for a command that is a program path only.
std::vector<std::string> app_command_arguments(std::string_view command);

// What a start made: the child (owned; dropping it leaves the program running) and its id.
struct StartRecord {
  std::unique_ptr<platform::Child> child;
  uint32_t pid = 0;
};

// Starts a process with the creation flags given, with none of this process's standard handles
// handed down: under the one process-wide lock for them, the child's standard handles are not
// this process's.
platform::Outcome<std::unique_ptr<platform::Child>> spawn_without_inherited_std_handles(
    platform::SpawnRequest request);
// CREATE_NO_WINDOW, standard input, output and error null.
platform::Outcome<std::unique_ptr<platform::Child>> spawn_hidden_null_stdio(
    platform::SpawnRequest request);

// Whether this process runs elevated (its token's elevation type is full); any failure is false.
bool process_is_elevated();
// The same, asked on the first call and kept for the process's lifetime (safe from any thread).
bool process_is_elevated_cached();

// The shell's process and its token, from the shell window's process.
struct ShellToken {
  platform::TokenFacts token;
  uint32_t pid = 0;
};
// The shell of this session to start programs under with the user's ordinary rights, or why there
// is none: "no shell window: Explorer is not running in this session", "the shell window has no
// process", "opening the shell's process {pid}", "reading the shell's token: ...", "reading this
// token: ...", "the shell (pid {}) is in session {}, not this one ({})", "the shell (pid {}) runs
// as another user", "the shell (pid {}) runs elevated itself: there is no ordinary token to start
// with".
Result<ShellToken, Error> shell_process_token();

// The programs whose run level decides an elevated start: the program, then match_exe, then for
// a console program given something to run every word of its arguments that ends in ".exe"
// (words split at white space and at & ; | outside quotes; quotes not part of a word). Trimmed,
// empty and repeated names (ASCII case ignored) left out.
std::vector<std::string> program_names_for_run_level(std::string_view program,
                                                     std::span<const std::string> args,
                                                     const std::optional<std::string>& match_exe,
                                                     ConsoleKind kind);

// The ordinary start of the app by its console kind, as a process of `program` with the app's
// arguments in its working folder. An elevated streamer starts it with the user's ordinary
// rights under the shell, unless a program asks for administrator rights itself. Logs on
// kestrovan_streamer::apps with `app`.
std::variant<StartRecord, StartFailure> start_app_process(
    const state::AppSpec& app,
    const std::string& program,
    ConsoleKind kind,
    bool elevated = process_is_elevated_cached());

}  // namespace kestrovan::apps
