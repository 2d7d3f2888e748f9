// The process-wide queue of window messages (`window_rule` and `window_vote`) that window choice
// and the vote builders fill and the hub connection drains. At most 50 messages wait: a push
// beyond that drops the oldest. A push wakes the connection through the notifier; a wake-up
// while no connection listens is kept, so what was queued while disconnected goes out on the
// next connection. Any thread; the mutex is held only to push or swap the list.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

#include "protocol/hub_messages.h"
#include "runtime/notify.h"

namespace kestrovan::hub {

inline constexpr size_t kMaxWindowMessages = 50;

class WindowMessageQueue {
 public:
  // Appends one message, keeps the newest 50, then wakes the listener.
  void push(protocol::StreamerToServer message);
  // Every queued message, oldest first, leaving the queue empty.
  std::vector<protocol::StreamerToServer> take_all();
  runtime::Notify& notifier() { return notifier_; }

 private:
  std::mutex mutex_;
  std::deque<protocol::StreamerToServer> messages_;  // guarded by mutex_
  runtime::Notify notifier_;
};

// The one queue of the process.
WindowMessageQueue& window_message_queue();
void queue_window_vote(protocol::StreamerToServer message);
std::vector<protocol::StreamerToServer> take_window_votes();

}  // namespace kestrovan::hub
