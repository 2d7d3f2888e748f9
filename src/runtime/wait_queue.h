// The waiting list under the runtime's async primitives: coroutines park here until a waker picks
// them. No wake-up is lost: a waiter checks its condition under the list's lock before it parks,
// a waiter that is woken but cancelled before it could use the wake-up passes it on, and so does
// a wake-up whose coroutine is destroyed before it resumes.
//
// Thread-safe; waiters may run on different executors.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

namespace kestrovan::runtime {

template <class T>
using Future = boost::asio::awaitable<T>;

namespace detail {

class WaitQueue {
 public:
  WaitQueue();

  // Returns at once when `ready()` holds (checked under the list's lock), else parks the calling
  // coroutine until wake_one or wake_all picks it. Throws operation_aborted when the coroutine is
  // cancelled first, or after a wake-up that came too late (the wake-up then goes to the next).
  // A waker changes the state that `ready()` reads before it calls wake_one or wake_all.
  Future<void> wait(std::function<bool()> ready) const;
  // As wait, but a cancellation ends it with false instead of throwing: for a select whose
  // losing branches are cancelled on every pass. True once ready or woken.
  Future<bool> wait_or_abort(std::function<bool()> ready) const;
  // Parks for ever (until cancelled).
  Future<void> wait_forever() const;
  // Parks until cancelled, then gives false without throwing.
  Future<bool> wait_forever_or_abort() const;
  void wake_one() const;
  void wake_all() const;
  bool has_waiters() const;

  struct Inner;

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace detail
}  // namespace kestrovan::runtime
