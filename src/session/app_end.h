// The end of a session's app: closed at once, kept open for the reconnect wait in case the viewer
// comes back, or left alone, as close_on_disconnect and the way the session ended say; and the
// wait for a window that replaces the streamed app's window when it went.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "apps/footprint.h"
#include "apps/replacement_window.h"
#include "session/session_task.h"

namespace kestrovan::session {

// Decides and carries out the end of the session's app. Returns once the decision is made and a
// close now is done; a wait for the viewer goes on as a task of its own. `text` ("the connection
// was lost", "the app did not open") is for the log.
boost::asio::awaitable<void> app_close_on_end(std::shared_ptr<const SessionContext> context,
                                              SessionAppRecord record,
                                              const protocol::Uuid& session_id,
                                              uint64_t app_value,
                                              std::string text,
                                              bool may_return);

// The wait for the viewer: sleeps `wait`, then closes the parked record when it still carries
// `ticket`. Runs alone; nobody awaits it.
boost::asio::awaitable<void> session_end_wait(std::shared_ptr<const SessionContext> context,
                                              protocol::Uuid session_id,
                                              uint64_t app_value,
                                              uint64_t ticket,
                                              std::chrono::seconds wait);

// The close at a session's end on a blocking worker, awaited; the close job lowers the clean-up
// counter itself when it is finished.
boost::asio::awaitable<void> close_or_put_back(std::shared_ptr<const SessionContext> context,
                                               apps::CloseJob job,
                                               const protocol::Uuid& session_id);

// The limits of the replacement watch: running = max(60 s, the app's launch time-out), whole
// seconds only below 60 s; gone = 1 s when the session keeps earlier windows, else 5 s.
struct ReplacementLimits {
  std::chrono::milliseconds gone{0};
  std::chrono::milliseconds running{0};
};
ReplacementLimits replacement_limits(std::chrono::milliseconds launch_timeout, bool earlier_windows);

struct ReplacementWatch {
  std::shared_ptr<runtime::BlockingJob<std::optional<apps::ReplacementCandidate>>> join;
  std::shared_ptr<std::atomic<bool>> stop;
};
// Starts the replacement watch for the app whose window went. `launch_timeout` is the app's
// launch time-out (its entry's, else the settings' default).
ReplacementWatch wait_for_app_window_back(const protocol::Uuid& session_id,
                                          apps::ReplacementApp app,
                                          std::chrono::milliseconds launch_timeout,
                                          bool earlier_windows,
                                          const apps::ReplacementOps& ops = apps::system_replacement_ops());

}  // namespace kestrovan::session
