// Notify: an event notification. `notified()` registers its listener when it is first awaited and
// completes at the first notify_all after that; notify_all wakes every listener registered at that
// moment and stores nothing for later ones. Any thread, any task.
#pragma once

#include "webrtc/transport/wait_queue.h"

namespace kestrovan::webrtc {

class Notify {
 public:
  Future<void> notified() const { return waiters_.wait(nullptr); }
  void notify_all() const { waiters_.wake_all(); }
  bool has_listeners() const { return waiters_.has_waiters(); }

 private:
  detail::WaitQueue waiters_;
};

}  // namespace kestrovan::webrtc
