// Starts with the signed-in user's ordinary rights from an elevated streamer, all through the
// shell (Explorer) of the user's session: the shell starts the program itself and the started
// process is then looked for among its children; or the program is started under the shell's
// process, whose token it takes; or, for the web console, Explorer is started so under the shell.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "apps/process_start.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/processes.h"

namespace kestrovan::apps {

// What is read from a process's token.
struct TokenFacts {
  std::string user_sid;
  uint32_t session_id = 0;
  bool elevated = false;
  bool operator==(const TokenFacts&) const = default;
};
// The token facts of a process, or the system's error.
Result<TokenFacts, Error> token_user_sid(uint32_t pid);

// The shell's process (its id, with its token's facts).
using ShellProcess = ShellToken;
// The shell of this session: `shell_process_token` (apps/process_start.h).

// A started program: its handle (dropping it leaves the program running) and its id.
struct StartedProcess {
  std::unique_ptr<platform::Child> child;
  uint32_t pid = 0;
};
// The shell started the program, and no process of it was found in time: taken as a launcher
// that handed over to another process.
struct HandedOver {};
using ShellStart = std::variant<StartedProcess, HandedOver, Error>;

// A process that must not be taken for the started one; a start time of 0 matches any.
struct KnownChild {
  uint64_t start_time = 0;
  uint32_t pid = 0;
};

// The shell's ShellExecute of the program with the arguments text in the working folder.
// Errors: "no shell windows (Explorer)", "the shell would not start it".
Result<void, Error> shell_execute_via_explorer(const std::filesystem::path& program,
                                               std::string_view arguments,
                                               const std::optional<std::filesystem::path>& cwd);

// The comparison key of a path: its text (ill-formed UTF-8 replaced), '/' as '\', lower case.
std::string path_compare_key(std::string_view path);

// Watches the shell's children for up to 5 s (a snapshot every 5 ms while `stop` is clear) for
// the process the shell started: named `file_name` (ASCII case ignored), started at or after
// `start_bound` (FILETIME units), in this session, of `program`, and not among `known` (every
// candidate tried joins it).
std::optional<StartedProcess> find_started_process(uint32_t shell_pid,
                                                   const std::filesystem::path& program,
                                                   std::string_view file_name,
                                                   uint64_t start_bound,
                                                   std::vector<KnownChild>& known,
                                                   const std::atomic<bool>& stop);

// Has the shell start the program (thread "shell-start") while "shell-start-watch" looks for
// its process. Errors: "the program has no file name", "{} is not a file", "starting the
// watcher", "starting the shell call", "the shell call panicked", or the shell call's.
ShellStart start_unelevated_watched(const ShellProcess& shell,
                                    const std::filesystem::path& program,
                                    std::string_view arguments,
                                    const std::optional<std::filesystem::path>& cwd);

// CreateProcess's flags that starts under the shell honour.
namespace creation {
inline constexpr uint32_t kDetachedProcess = platform::win::kDetachedProcess;
inline constexpr uint32_t kNewConsole = platform::win::kCreateNewConsole;
inline constexpr uint32_t kNewProcessGroup = platform::win::kCreateNewProcessGroup;
inline constexpr uint32_t kBreakawayFromJob = platform::win::kCreateBreakawayFromJob;
inline constexpr uint32_t kNoWindow = platform::win::kCreateNoWindow;
}  // namespace creation

// Starts the application with the complete command line under the shell's process (its parent
// as the system reports it, and its identity). The system's error when it cannot.
Result<StartedProcess, Error> spawn_under_shell(const ShellProcess& shell,
                                                const std::filesystem::path& application,
                                                std::string_view command_line,
                                                const std::optional<std::filesystem::path>& cwd,
                                                uint32_t flags);

// Opens the address in Explorer started under the shell, with the user's ordinary rights; a '"'
// in the address becomes "%22".
Result<void, Error> open_web_console_unelevated(std::string_view address);

}  // namespace kestrovan::apps
