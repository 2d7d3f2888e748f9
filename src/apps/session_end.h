// The end of a session's app: closed at once, kept for the reconnect wait in case the viewer
// comes back, or left alone. The apps manager parks an ended session's record under its app value
// with a ticket; the wait, a returning viewer, another try at the same app or a session that
// streams a window of one of its processes takes it out again, and a ticket tells a stale wait
// from the current one. The close job puts the PC back as it was (see footprint.h) and counts
// itself in the manager's clean-ups in flight, for which the next session waits a bounded time.
//
// The decisions run on any thread and take the manager's locks briefly; run_close_job blocks (up
// to the grace period and then some) and belongs on a blocking worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "apps/app_record.h"
#include "apps/apps_manager.h"
#include "apps/footprint.h"
#include "state/settings.h"

namespace kestrovan::apps {

// The record is parked under the app value with `ticket`; wait `wait`, then ask
// apps_close_after_wait.
struct EndWait {
  uint64_t ticket = 0;
  std::chrono::seconds wait{0};
};
// Close now (see CloseJob for what the job carries).
struct EndCloseNow {
  CloseJob job;
};
struct EndNothing {};

using SessionEndOutcome = std::variant<EndWait, EndCloseNow, EndNothing>;

// At a session's end, for its app value: wait_for_return is true when the connection was lost
// (the viewer may come back) and false when the user ended the session. Takes the record.
// `streamed_window` is the window the session streamed last (0 none); it goes with the record.
SessionEndOutcome apps_manager_session_ended(AppsManager& manager,
                                             uint64_t app_value,
                                             bool wait_for_return,
                                             SessionAppRecord record,
                                             WindowId streamed_window = 0);

// When the wait is over: the close job of the record parked under the app value when it still
// carries `ticket` (removed, with the app value's window-app name); else none, logged at debug
// "someone came back, or another wait replaced this one". The job's rule and grace are the
// settings as they are now, its prefix "nobody came back; ".
std::optional<CloseJob> apps_close_after_wait(AppsManager& manager,
                                              uint64_t app_value,
                                              uint64_t ticket);

// A new session for the app value: the record parked under it, removed ("a viewer is back within
// the wait; the app stays open"), or none.
std::optional<SessionAppRecord> apps_viewer_returned(AppsManager& manager, uint64_t app_value);

// A new session about to start the configured app `app_id`: the record of an earlier try parked
// under it, removed ("another try at an app that did not open: what the last try started carries
// on"), or none.
std::optional<SessionAppRecord> apps_launch_retry(AppsManager& manager, uint64_t app_id);

// The parked records of configured apps (bit 62 set) whose main launch or earlier launches own
// `pid` (its root, a descendant of the root in `processes`, or a member of the launch's job),
// each removed ("the window streamed is one an earlier start that did not open began: what it
// started carries on", field app).
std::vector<SessionAppRecord> take_records_of_process(
    AppsManager& manager,
    uint32_t pid,
    std::span<const platform::ProcessEntry> processes);
// The same operation under the name the session uses.
std::vector<SessionAppRecord> apps_records_for_process(
    AppsManager& manager,
    uint32_t pid,
    std::span<const platform::ProcessEntry> processes);

// The result of waiting for the clean-ups in flight.
struct CleanupWait {
  bool waited = false;  // some clean-up was in flight when the wait began
  std::chrono::milliseconds waited_for{0};
  bool over = false;  // the count reached 0 (true as well when nothing was waited for)
};
// The previous session's clean-up, for a new session: when clean-ups are in flight, checks the
// count every `poll` until it is 0 or `bound` has passed. Logs nothing (the session does).
// Blocking; the bound is close_grace_secs + 3 s (cleanup_wait_bound).
CleanupWait wait_for_cleanups(AppsManager& manager,
                              std::chrono::milliseconds bound,
                              std::chrono::milliseconds poll = std::chrono::milliseconds(100));
// close_grace_secs + 3 s, saturating.
std::chrono::milliseconds cleanup_wait_bound(const AppsManager& manager);

// Runs the close job: raises the clean-ups in flight, takes a fresh snapshot, computes the
// footprint (end the session's processes unless the rule is `never`), spares what another session
// streams now ("{}left running: a session streams a window of it now", field spared), logs the
// summary ("{}closing the app, as close_on_disconnect asks: {}", "{}putting the PC back as it
// was: {}", or "{}nothing of the session's is left to close or hide" with field rule), runs
// close_app_job, starts the late-window watch when the plan names processes to watch, and lowers
// the count and wakes its waiters (also when a step throws). `session` goes into the log fields;
// `own_session`, when given, is the ended session itself, whose registration (if it still holds
// one) does not count as another session streaming. Blocking.
void run_close_job(AppsManager& manager,
                   CloseJob job,
                   std::string_view session = {},
                   std::optional<protocol::Uuid> own_session = std::nullopt);

// Stops the late-window watches that close jobs started and waits for them to end.
void stop_close_watches();

// The footprint of a close job over a snapshot, with what other sessions stream now (`streamed`:
// window ids) spared; what run_close_job executes. Pure.
struct ClosePlan {
  Footprint footprint;
  std::vector<uint32_t> spared;  // pids left running because a session streams a window of them
};
ClosePlan close_job_plan(const CloseJob& job,
                         const FootprintSnapshot& snapshot,
                         std::span<const WindowId> streamed);

}  // namespace kestrovan::apps
