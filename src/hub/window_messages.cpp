#include "hub/window_messages.h"

namespace kestrovan::hub {

void WindowMessageQueue::push(protocol::StreamerToServer message) {
  {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(message));
    while (messages_.size() > kMaxWindowMessages)
      messages_.pop_front();
  }
  notifier_.notify_all();
}

std::vector<protocol::StreamerToServer> WindowMessageQueue::take_all() {
  std::deque<protocol::StreamerToServer> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(messages_);
  }
  return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

WindowMessageQueue& window_message_queue() {
  static WindowMessageQueue queue;
  return queue;
}

void queue_window_vote(protocol::StreamerToServer message) {
  window_message_queue().push(std::move(message));
}

std::vector<protocol::StreamerToServer> take_window_votes() {
  return window_message_queue().take_all();
}

}  // namespace kestrovan::hub
