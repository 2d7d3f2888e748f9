// Notify: an event notification. `notified()` registers its listener when it is first awaited and
// completes at the first notify_all after that; notify_all wakes every listener registered at that
// moment and stores nothing for later ones. Any thread, any task.
#pragma once

#include <atomic>
#include <cstdint>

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
  }
  bool has_listeners() const { return waiters_.has_waiters(); }

 private:
  detail::WaitQueue waiters_;
  mutable std::atomic<uint64_t> epoch_{0};
};

}  // namespace kestrovan::runtime
