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

}  // namespace kestrovan::session
