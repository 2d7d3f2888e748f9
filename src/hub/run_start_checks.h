// The start checks of a `run` copy started from the user's profile on a PC whose pairing moved to
// the administrators' folder (install-autostart --elevated): that PC's streamer runs from the
// administrators' logon task, so this copy says who started it, takes away the Run values that
// would start it beside the task, checks the task, and ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/task_scheduler.h"

namespace kestrovan::hub {

// How the check of the administrators' logon task came out.
namespace logon_task {
struct WasRunning {};  // its streamer ran before anything was done
struct Started {};     // it was started and still ran when the wait ended
struct Ended {         // it was started and is not running: its last result
  uint32_t code = 0xFFFFFFFF;
};
struct Missing {};  // this user has no such task
struct Refused {    // the check failed
  std::string text;
};
}  // namespace logon_task
using LogonTaskCheck = std::variant<logon_task::WasRunning,
                                    logon_task::Started,
                                    logon_task::Ended,
                                    logon_task::Missing,
                                    logon_task::Refused>;

using TaskStartOutcome = LogonTaskCheck;

// The value as written for debugging: the variant's name, with its value in parentheses.
std::string logon_task_check_text(const LogonTaskCheck& check);

// The SID text of the user of the process `pid`'s token. Throws Error "opening the process
// token", "reading the token's user", "converting the SID" or "the SID is not text", each over
// the system's error.
std::string current_user_sid_text(uint32_t pid);

// Runs one Task Scheduler operation on a thread made for it and joins that thread. An Error the
// work throws comes out as it is; any other exception becomes task_scheduler_panic_error; a
// thread that cannot be started, the Error "failed to spawn thread".
void on_task_scheduler_thread(const std::function<void()>& work);

// Whether the task `name` with the principal SID `principal` (none when it was not found) is the
// user `sid`'s, ASCII case-insensitive: the current name ("Kestrovan " + SID) always, the older
// shared names ("Kestrovan", "KestrovanApp", "Corvalith Streamer") unless another SID runs them.
bool task_belongs_to_user(std::string_view name,
                          const std::optional<std::string>& principal,
                          std::string_view sid);

// The task `name` when it exists and is the user `sid`'s (a principal account name is looked up
// on the local system); none when absent, unreadable for this user (another user's) or another
// user's. Throws Error 'reading the task "{}"' for any other failure. On a Task Scheduler thread.
std::optional<platform::ScheduledTask> logon_task_owned_by_user(std::string_view name,
                                                                std::string_view sid);
// This user's task under the current name, else under "Kestrovan"; none when neither is.
std::optional<platform::ScheduledTask> find_current_logon_task(std::string_view sid);

// Checks this user's highest-privilege logon task on a thread of its own: WasRunning when it
// runs; otherwise it is started and watched (every 500 ms) for up to `limit`: Started when it
// still runs then, Ended with its last result when it stopped (or never showed as running
// within 5 s).
LogonTaskCheck query_logon_task_on_com_thread(std::chrono::seconds limit);

// The chain of this process's parents, "name (pid)" joined by " <- ", at most four parents,
// stopping at a parent that started after its child; "unknown" when this process is not found.
std::string started_by_chain();

// Removes the per-user Run values that start the streamer at sign-in ("Kestrovan" and the two
// older names); true when one was removed. Throws Error "could not remove the Run key value: {}".
bool remove_run_values();

// With --tray, what the checks show when the task's streamer does not run (given by the program,
// which has the notification area and the install).
struct LogonTaskNotice {
  // Shows the notice for the check for `limit`; whether the user clicked it or its icon.
  std::function<bool(const LogonTaskCheck& check, std::chrono::seconds limit)> show;
  // Sets the logon task up again for the pairing's server; whether it was set up.
  std::function<bool(std::string_view server)> repair;
};

// The checks; `folder` is where the pairing moved. Success ends the run mode with exit code 0;
// without --tray a task whose streamer does not run is an error that explains the move; with it,
// the notice (600 s for a missing task, else 60 s), and a click on a missing task's notice sets
// the task up again. `args` are this process's arguments after the program's name, for the log.
void run_start_checks(const std::filesystem::path& folder,
                      bool tray,
                      const std::vector<std::string>& args,
                      const LogonTaskNotice& notice = {});

}  // namespace kestrovan::hub
