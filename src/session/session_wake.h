// The session loop's wake between two looks at its sources.
//
// The loop looks at every source in turn and, when none was ready, waits a short step before it
// looks again. Sources that matter at once (the pipeline's encoded pictures, the connection's
// events) nudge the wake from their own threads, so that the wait ends when they have something
// instead of at the end of the step. A nudge while the loop is looking is kept: the next wait
// ends at once, and the loop looks again.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace kestrovan::session {

class SessionWake {
 public:
  // Any thread.
  void nudge();
  // On the loop's executor: ends after `step`, or at once after a nudge. Cancellable.
  boost::asio::awaitable<void> wait(std::chrono::nanoseconds step);

 private:
  std::mutex mutex_;
  bool pending_ = false;          // guarded by mutex_
  std::function<void()> cancel_;  // guarded by mutex_; ends the wait in progress
};

}  // namespace kestrovan::session
