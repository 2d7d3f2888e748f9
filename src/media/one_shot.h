// A channel for one value from a short-lived thread to whoever asked for it: the thread sends
// once and ends; the asker looks without waiting, or waits on the platform clock. Either end may
// go first: a value sent to a receiver that is gone is dropped at once, and a receiver whose
// sender went without sending is told so.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "platform/services.h"

namespace kestrovan::media {

template <class T>
class OneShotReceiver;

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mutex;
  std::optional<T> value;      // guarded by mutex
  bool sender_alive = true;    // guarded by mutex
  bool receiver_alive = true;  // guarded by mutex
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&&) noexcept = delete;
  ~OneShotSender() {
    if (!state_)
      return;
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
  }
  // False (and the value is dropped here) when the receiver is gone.
  bool send(T value) && {
    auto state = std::move(state_);
    std::unique_lock lock(state->mutex);
    state->sender_alive = false;
    if (!state->receiver_alive) {
      lock.unlock();
      return false;
    }
    state->value.emplace(std::move(value));
    return true;
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_one_shot();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::OneShotState<T>> state_;
};

// What a look at the receiving end finds.
struct NothingYet {};
struct SenderGone {};

template <class T>
class OneShotReceiver {
 public:
  using Look = std::variant<NothingYet, SenderGone, T>;

  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    release();
    state_ = std::move(other.state_);
    return *this;
  }
  ~OneShotReceiver() { release(); }

  // The value once (later looks find the sender gone), without waiting.
  Look try_take() {
    std::lock_guard lock(state_->mutex);
    if (state_->value) {
      Look out(std::in_place_index<2>, std::move(*state_->value));
      state_->value.reset();
      return out;
    }
    if (!state_->sender_alive)
      return SenderGone{};
    return NothingYet{};
  }
  // Looks until the value comes, the sender goes or `wait` has passed on the platform clock.
  Look take_within(std::chrono::nanoseconds wait) {
    auto& clock = platform::clock();
    const auto deadline = clock.steady_now() + wait;
    for (;;) {
      Look look = try_take();
      if (!std::holds_alternative<NothingYet>(look))
        return look;
      const auto now = clock.steady_now();
      if (now >= deadline)
        return look;
      clock.sleep_until(std::min(deadline, now + kLookEvery));
    }
  }

 private:
  static constexpr std::chrono::milliseconds kLookEvery{1};
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_one_shot();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  void release() {
    if (!state_)
      return;
    std::optional<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped = std::move(state_->value);
    }
    state_.reset();
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace kestrovan::media
