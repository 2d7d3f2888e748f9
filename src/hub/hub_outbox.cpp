#include "hub/hub_outbox.h"

namespace kestrovan::hub {

bool OutboxQueue::send(protocol::StreamerToServer message) {
  std::lock_guard lock(mutex_);
  if (closed_)
    return false;
  queue_.push_back(std::move(message));
  if (listener_)
    listener_();
  return true;
}

std::deque<protocol::StreamerToServer> OutboxQueue::take_all() {
  std::lock_guard lock(mutex_);
  return std::exchange(queue_, {});
}

bool OutboxQueue::empty() const {
  std::lock_guard lock(mutex_);
  return queue_.empty();
}

void OutboxQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  listener_ = nullptr;
  queue_.clear();
}

void OutboxQueue::set_listener(std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  if (!closed_)
    listener_ = std::move(listener);
}

}  // namespace kestrovan::hub
