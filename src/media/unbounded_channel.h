// An unbounded channel between threads: any number of senders (copies count as separate senders)
// and one receiver. It closes for the receiver when every sender has gone and nothing is left;
// sending fails once the receiver has gone. The input thread's items and its refusals travel on
// these (their rate is the viewer's own, and a refusal is at most one per reason per 5 s).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kestrovan::media {

namespace detail {
template <class T>
struct UnboundedState {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<T> queue;         // guarded by mutex
  int senders = 1;             // guarded by mutex
  bool receiver_alive = true;  // guarded by mutex
};
}  // namespace detail

template <class T>
class UnboundedSender {
 public:
  UnboundedSender() = default;
  explicit UnboundedSender(std::shared_ptr<detail::UnboundedState<T>> s) : s_(std::move(s)) {}
  UnboundedSender(const UnboundedSender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lock(s_->mutex);
      ++s_->senders;
    }
  }
  UnboundedSender(UnboundedSender&& o) noexcept : s_(std::move(o.s_)) {}
  UnboundedSender& operator=(UnboundedSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~UnboundedSender() { reset(); }

  // False when the receiver has gone or this sender was reset (the item is dropped).
  bool send(T item) {
    if (!s_)
      return false;
    {
      std::lock_guard lock(s_->mutex);
      if (!s_->receiver_alive)
        return false;
      s_->queue.push_back(std::move(item));
    }
    s_->changed.notify_one();
    return true;
  }
  void reset() {
    if (!s_)
      return;
    {
      std::lock_guard lock(s_->mutex);
      --s_->senders;
    }
    s_->changed.notify_all();
    s_.reset();
  }

 private:
  std::shared_ptr<detail::UnboundedState<T>> s_;
};

template <class T>
class UnboundedReceiver {
 public:
  UnboundedReceiver() = default;
  explicit UnboundedReceiver(std::shared_ptr<detail::UnboundedState<T>> s) : s_(std::move(s)) {}
  UnboundedReceiver(UnboundedReceiver&&) noexcept = default;
  UnboundedReceiver& operator=(UnboundedReceiver&&) noexcept = default;
  ~UnboundedReceiver() {
    if (s_) {
      std::lock_guard lock(s_->mutex);
      s_->receiver_alive = false;
      s_->queue.clear();
    }
  }

  // Waits for the next item; none once every sender has gone and nothing is left.
  std::optional<T> recv() {
    std::unique_lock lock(s_->mutex);
    s_->changed.wait(lock, [&] { return !s_->queue.empty() || s_->senders == 0; });
    return pop();
  }
  // Waits up to `wait`; none on time-out or when closed and empty.
  std::optional<T> recv_for(std::chrono::milliseconds wait) {
    std::unique_lock lock(s_->mutex);
    s_->changed.wait_for(lock, wait, [&] { return !s_->queue.empty() || s_->senders == 0; });
    return pop();
  }
  std::optional<T> try_recv() {
    std::lock_guard lock(s_->mutex);
    return pop();
  }

 private:
  std::optional<T> pop() {
    if (s_->queue.empty())
      return std::nullopt;
    T item = std::move(s_->queue.front());
    s_->queue.pop_front();
    return item;
  }
  std::shared_ptr<detail::UnboundedState<T>> s_;
};

template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> make_unbounded_channel() {
  auto s = std::make_shared<detail::UnboundedState<T>>();
  return {UnboundedSender<T>(s), UnboundedReceiver<T>(s)};
}

}  // namespace kestrovan::media
