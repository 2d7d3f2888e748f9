// AsyncMutex: a lock whose waiters suspend their task instead of blocking their thread, so it
// behaves the same on the general task runtime and on a reactor thread. A guard gives exclusive
// access to the value and unlocks when dropped; it may be held across suspension points.
//
// No fairness: a newcomer may take a free lock ahead of a woken waiter. A waiter that is woken and
// then dropped without taking the lock passes the wake-up on. An uncontended lock and unlock take
// no system lock and never suspend. Any thread, any task; the mutex outlives its lock futures.
#pragma once

#include <atomic>
#include <utility>

#include "runtime/wait_queue.h"

namespace kestrovan::runtime {

namespace detail {
class AsyncLockCore {
 public:
  bool try_lock() {
    bool expected = false;
    return locked_.compare_exchange_strong(expected, true);
  }
  void unlock() {
    locked_.store(false);
    waiters_.wake_one();
  }
  Future<void> lock();

 private:
  std::atomic<bool> locked_{false};
  WaitQueue waiters_;
};
}  // namespace detail

template <class T>
class AsyncMutex;

template <class T>
class AsyncMutexGuard {
 public:
  AsyncMutexGuard(AsyncMutexGuard&& o) noexcept : mutex_(std::exchange(o.mutex_, nullptr)) {}
  AsyncMutexGuard& operator=(AsyncMutexGuard&& o) noexcept {
    if (this != &o) {
      release();
      mutex_ = std::exchange(o.mutex_, nullptr);
    }
    return *this;
  }
  ~AsyncMutexGuard() { release(); }

  T& operator*() const { return mutex_->value_; }
  T* operator->() const { return &mutex_->value_; }

 private:
  friend class AsyncMutex<T>;
  explicit AsyncMutexGuard(AsyncMutex<T>* m) : mutex_(m) {}
  void release() {
    if (mutex_)
      std::exchange(mutex_, nullptr)->core_.unlock();
  }
  AsyncMutex<T>* mutex_;
};

template <class T>
class AsyncMutex {
 public:
  template <class... Args>
  explicit AsyncMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Future<AsyncMutexGuard<T>> lock() {
    if (!core_.try_lock())
      co_await core_.lock();
    co_return AsyncMutexGuard<T>(this);
  }
  // The guard at once, or nothing when the lock is held.
  std::optional<AsyncMutexGuard<T>> try_lock() {
    if (!core_.try_lock())
      return std::nullopt;
    return AsyncMutexGuard<T>(this);
  }

 private:
  friend class AsyncMutexGuard<T>;
  detail::AsyncLockCore core_;
  T value_;
};

}  // namespace kestrovan::runtime
