// The lock helper's supervision: the service starts one helper per request (the installed
// program as `lock-helper`, under the service's own identity in the locked session, on the
// Winlogon desktop) in a job that kills it when the job goes, watches it on "lock-watch" while
// the request lasts, cancels it when the request ends or the session no longer allows it, and
// logs its exit exactly once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lock/lock_error.h"
#include "platform/jobs.h"
#include "platform/processes.h"

namespace kestrovan::lock {

inline constexpr std::string_view kInvalidInstalledPath = "invalid installed path";
inline constexpr std::string_view kCouldNotStartHelper = "could not start helper";
inline constexpr std::string_view kLockHelperDesktop = R"(winsta0\winlogon)";
inline constexpr std::chrono::milliseconds kHelperExitWait{1000};

// The service's process-wide signals, written by its control handler.
struct LockServiceSignals {
  std::atomic<bool> service_stopping{false};
  std::atomic<uint64_t> session_epoch{0};
};

// A process handle several threads wait on: the exit code, once seen, is kept.
class SharedLockProcess {
 public:
  explicit SharedLockProcess(std::unique_ptr<platform::Child> child) : child_(std::move(child)) {}
  uint32_t pid() const { return child_->pid(); }
  // The exit code once the process has ended within `timeout` (looked at every 20 ms); none
  // while it runs; the system's error when it cannot be asked.
  platform::Outcome<std::optional<int32_t>> wait(std::chrono::milliseconds timeout);
  bool exited();

 private:
  std::mutex mutex_;
  std::unique_ptr<platform::Child> child_;  // guarded by mutex_
  std::optional<int32_t> code_;             // guarded by mutex_
};

struct LockHelperProcess {
  std::shared_ptr<platform::Job> job;
  std::shared_ptr<SharedLockProcess> process;
  std::shared_ptr<std::atomic<bool>> watch_stop;
  std::shared_ptr<std::atomic<bool>> exit_seen;
};

// The helper's command line: the quoted program, then its options.
std::string lock_helper_command_line(std::string_view program,
                                     std::string_view pipe_name,
                                     uint32_t session,
                                     uint32_t broker_pid);
// Starts the helper for `session` with the helper pipe's name and the epoch read before that
// pipe was made, and its watch. `signals` must outlive every helper.
LockResult<LockHelperProcess> spawn_lock_helper(LockServiceSignals& signals,
                                                uint32_t session,
                                                std::string_view pipe_name,
                                                uint64_t epoch_at_start);
// Ends the request's hold on the helper, cancelling it when it still runs. Never fails.
void reap_lock_helper(LockHelperProcess helper);
// Logs the helper's exit once (whoever sees it first); never fails.
void observe_lock_helper_exit(SharedLockProcess& process,
                              std::atomic<bool>& exit_seen,
                              bool cancelled);
// The body of "lock-watch".
void lock_watch_thread(LockHelperProcess helper,
                       uint64_t epoch_at_start,
                       uint32_t session,
                       LockServiceSignals& signals);

}  // namespace kestrovan::lock
