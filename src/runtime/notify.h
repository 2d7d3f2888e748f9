// Notify: an event notification. `notified()` registers its listener when it is first awaited and
// completes at the first notify_all after that; notify_all wakes every listener registered at that
// moment and stores nothing for later ones. Any thread, any task.
//
// Beside its awaiting listeners a Notify takes one callback listener, for a task or thread that
// waits on several sources at once (the hub link's wake-ups): it is called on the notifying thread
// under the notify's lock, so it must only post (never block or re-enter). A notify_all while no
// callback is attached is kept (one, however many came) and handed to the next callback when it
// attaches.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

#include "runtime/wait_queue.h"

namespace kestrovan::runtime {

class Notify {
 public:
  Future<void> notified() const { return waiters_.wait(nullptr); }
  // A listener that counts from now: epoch() taken first, notified_after(epoch) completes at once
  // when a notify_all came in between, so a wake-up before the wait is not lost.
  uint64_t epoch() const { return epoch_.load(); }
  Future<void> notified_after(uint64_t epoch) const {
    return waiters_.wait([this, epoch] { return epoch_.load() != epoch; });
  }
  // As notified_after, but a cancellation ends it with false instead of throwing.
  Future<bool> notified_after_or_abort(uint64_t epoch) const {
    return waiters_.wait_or_abort([this, epoch] { return epoch_.load() != epoch; });
  }
  void notify_all() const {
    epoch_.fetch_add(1);
    waiters_.wake_all();
    std::lock_guard lock(callback_mutex_);
    if (callback_)
      callback_();
    else
      callback_pending_ = true;
  }
  bool has_listeners() const { return waiters_.has_waiters(); }

  using Callback = std::function<void()>;
  // Attaches `callback` (one at a time: the callers' design keeps to it), calling it at once when
  // a notify_all is kept for it.
  void attach(Callback callback) const {
    std::lock_guard lock(callback_mutex_);
    callback_ = std::move(callback);
    if (callback_pending_) {
      callback_pending_ = false;
      callback_();
    }
  }
  // After detach() returns the callback is never called again.
  void detach() const {
    std::lock_guard lock(callback_mutex_);
    callback_ = nullptr;
  }

 private:
  detail::WaitQueue waiters_;
  mutable std::atomic<uint64_t> epoch_{0};
  mutable std::mutex callback_mutex_;
  mutable Callback callback_;              // guarded by callback_mutex_
  mutable bool callback_pending_ = false;  // guarded by callback_mutex_
};

}  // namespace kestrovan::runtime
