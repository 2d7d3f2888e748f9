// HubOutbox: the unbounded first-in-first-out queue of messages to the hub, made new for every
// hub connection. Any thread or task may hold a sending end (OutboxSender) and send without
// blocking; only the connection reads. Once the connection has ended its queue is closed and
// every later send fails, so a session can tell that the hub side it talked to is gone.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "protocol/hub_messages.h"

namespace kestrovan::hub {

class OutboxQueue {
 public:
  // False (the message dropped) once closed.
  bool send(protocol::StreamerToServer message);
  // All queued messages, oldest first.
  std::deque<protocol::StreamerToServer> take_all();
  bool empty() const;
  // Closes for good: later sends fail, the listener is never called again.
  void close();
  // Called (under the queue's lock; it must only post) whenever a message was queued.
  void set_listener(std::function<void()> listener);

 private:
  mutable std::mutex mutex_;
  std::deque<protocol::StreamerToServer> queue_;  // guarded by mutex_
  std::function<void()> listener_;                // guarded by mutex_
  bool closed_ = false;                           // guarded by mutex_
};

// A sending end; cheap to copy. A default-made sender has no queue and fails every send.
class OutboxSender {
 public:
  OutboxSender() = default;
  explicit OutboxSender(std::shared_ptr<OutboxQueue> queue) : queue_(std::move(queue)) {}
  // False when the connection that owned the queue has ended.
  bool send(protocol::StreamerToServer message) const {
    return queue_ && queue_->send(std::move(message));
  }

 private:
  std::shared_ptr<OutboxQueue> queue_;
};

}  // namespace kestrovan::hub
