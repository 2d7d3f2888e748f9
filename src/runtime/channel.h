// channel(n): a bounded queue of capacity max(n, 1) with any number of senders and receivers.
// Messages come out in the order they went in, each to exactly one receiver. `send` waits for room
// (back-pressure); a message that cannot be queued is always given back. Dropping the last sender
// closes the channel for receivers (they still get what is queued, then nothing); dropping the last
// receiver closes it for senders. Closing is final and wakes every waiter. Any thread, any task.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "base/result.h"
#include "runtime/wait_queue.h"

namespace kestrovan::runtime {

template <class T>
class ChannelSender;
template <class T>
class ChannelReceiver;
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> channel(size_t n);

template <class T>
struct TrySendError {
  enum class Kind : uint8_t { Full, Closed };
  Kind kind;
  T message;
};

// What a non-waiting receive finds.
struct ChannelEmpty {};
struct ChannelClosed {};

namespace detail {
template <class T>
struct ChannelState {
  explicit ChannelState(size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::deque<T> queue;  // guarded by mutex
  const size_t capacity;
  size_t senders = 1;    // guarded by mutex
  size_t receivers = 1;  // guarded by mutex
  bool closed = false;   // guarded by mutex
  WaitQueue send_waiters;
  WaitQueue recv_waiters;

  void close_locked() { closed = true; }
  void wake_everyone() {
    send_waiters.wake_all();
    recv_waiters.wake_all();
  }
};
}  // namespace detail

template <class T>
class ChannelSender {
 public:
  ChannelSender(const ChannelSender& o) : state_(o.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  ChannelSender(ChannelSender&& o) noexcept = default;
  ChannelSender& operator=(const ChannelSender&) = delete;
  ~ChannelSender() {
    if (!state_)
      return;  // moved from
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
      if (last)
        state_->close_locked();
    }
    if (last)
      state_->wake_everyone();
  }
  bool operator==(const ChannelSender& o) const { return state_ == o.state_; }

  // Success, or the message given back when the channel is closed.
  Future<Result<void, T>> send(T message) const { return send_on(state_, std::move(message)); }

  Result<void, TrySendError<T>> try_send(T message) const {
    using Kind = typename TrySendError<T>::Kind;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed)
        return Err{TrySendError<T>{Kind::Closed, std::move(message)}};
      if (state_->queue.size() >= state_->capacity)
        return Err{TrySendError<T>{Kind::Full, std::move(message)}};
      state_->queue.push_back(std::move(message));
    }
    state_->recv_waiters.wake_one();
    return Ok{};
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

 private:
  template <class U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> channel(size_t n);
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  static Future<Result<void, T>> send_on(std::shared_ptr<detail::ChannelState<T>> st, T message) {
    for (;;) {
      {
        std::unique_lock lock(st->mutex);
        if (st->closed)
          co_return Err{std::move(message)};
        if (st->queue.size() < st->capacity) {
          st->queue.push_back(std::move(message));
          lock.unlock();
          st->recv_waiters.wake_one();
          co_return Ok{};
        }
      }
      co_await st->send_waiters.wait([&st] {
        std::lock_guard lock(st->mutex);
        return st->closed || st->queue.size() < st->capacity;
      });
    }
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver(const ChannelReceiver& o) : state_(o.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }
  ChannelReceiver(ChannelReceiver&& o) noexcept = default;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() {
    if (!state_)
      return;  // moved from
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->receivers == 0;
      if (last)
        state_->close_locked();
    }
    if (last)
      state_->wake_everyone();
  }
  bool operator==(const ChannelReceiver& o) const { return state_ == o.state_; }

  // The oldest message, or nothing once the channel is closed and empty.
  Future<std::optional<T>> recv() const { return recv_on(state_); }

  // Without waiting: a message, ChannelEmpty, or ChannelClosed (closed and empty).
  std::variant<T, ChannelEmpty, ChannelClosed> try_recv() const { return take(*state_); }

  // Completes once a message is queued or the channel is closed, without taking anything; a
  // cancelled wait loses nothing.
  Future<void> ready() const { return ready_on(state_); }
  // As ready, but a cancellation ends it with false instead of throwing.
  Future<bool> ready_or_abort() const { return ready_or_abort_on(state_); }

 private:
  template <class U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> channel(size_t n);
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  static std::variant<T, ChannelEmpty, ChannelClosed> take(detail::ChannelState<T>& st) {
    std::unique_lock lock(st.mutex);
    if (!st.queue.empty()) {
      T m = std::move(st.queue.front());
      st.queue.pop_front();
      lock.unlock();
      st.send_waiters.wake_one();
      return m;
    }
    if (st.closed)
      return ChannelClosed{};
    return ChannelEmpty{};
  }

  static bool readable(detail::ChannelState<T>& st) {
    std::lock_guard lock(st.mutex);
    return st.closed || !st.queue.empty();
  }

  static Future<std::optional<T>> recv_on(std::shared_ptr<detail::ChannelState<T>> st) {
    for (;;) {
      auto r = take(*st);
      if (auto* m = std::get_if<T>(&r))
        co_return std::move(*m);
      if (std::holds_alternative<ChannelClosed>(r))
        co_return std::nullopt;
      co_await st->recv_waiters.wait([&st] { return readable(*st); });
    }
  }

  static Future<void> ready_on(std::shared_ptr<detail::ChannelState<T>> st) {
    while (!readable(*st))
      co_await st->recv_waiters.wait([&st] { return readable(*st); });
    // Not consumed: the next waiting receiver may look too.
    st->recv_waiters.wake_one();
  }

  static Future<bool> ready_or_abort_on(std::shared_ptr<detail::ChannelState<T>> st) {
    while (!readable(*st))
      if (!co_await st->recv_waiters.wait_or_abort([&st] { return readable(*st); }))
        co_return false;
    st->recv_waiters.wake_one();
    co_return true;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A sender and a receiver of a new channel with capacity max(n, 1).
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> channel(size_t n) {
  auto st = std::make_shared<detail::ChannelState<T>>(n == 0 ? 1 : n);
  return {ChannelSender<T>(st), ChannelReceiver<T>(st)};
}

// The driver's slot for one pending receive of its command channel. While empty it is pending for
// ever, so a select keeps that branch quiet; once its receive completes, with a message or with
// nothing, the slot is empty again until the driver puts a new receive in it. Cancelling a wait
// (another branch of the select won) loses no message.
template <class T>
class DriverCommandRecv {
 public:
  void set(ChannelReceiver<T> receiver) { receiver_.emplace(std::move(receiver)); }
  bool is_empty() const { return !receiver_.has_value(); }

  // Without waiting: a message or ChannelClosed completes the receive (the slot empties);
  // ChannelEmpty when nothing is there yet, or when the slot is empty.
  std::variant<T, ChannelEmpty, ChannelClosed> try_next() {
    if (!receiver_)
      return ChannelEmpty{};
    auto r = receiver_->try_recv();
    if (!std::holds_alternative<ChannelEmpty>(r))
      receiver_.reset();
    return r;
  }

  // The driver task only; one wait at a time. A message or ChannelClosed completes the receive
  // (the slot empties). A cancellation ends the wait with ChannelEmpty instead of throwing; the
  // message, if any, stays in the channel.
  Future<std::variant<T, ChannelEmpty, ChannelClosed>> next_or_abort() {
    for (;;) {
      if (!receiver_) {
        (void)co_await forever_.wait_forever_or_abort();
        co_return ChannelEmpty{};
      }
      if (!co_await receiver_->ready_or_abort())
        co_return ChannelEmpty{};
      if (auto r = try_next(); !std::holds_alternative<ChannelEmpty>(r))
        co_return r;
    }
  }

 private:
  std::optional<ChannelReceiver<T>> receiver_;
  detail::WaitQueue forever_;
};

}  // namespace kestrovan::runtime
