// PendingSet: operations that run as tasks of their own and hand out their results in completion
// order, so a select can wait for the next one without losing it: a wait that another branch
// cancels takes nothing, and an operation's result is kept until taken. Dropping the set aborts
// the operations still running.
//
// The owning task only (results arrive from the operations' tasks under a lock).
#pragma once

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "runtime/runtime.h"

namespace kestrovan::runtime {

namespace detail {
// Starts `task` on the calling thread's task runtime; fatal when there is none.
TaskHandle spawn_ambient(Task task);
}  // namespace detail

template <class R>
class PendingSet {
 public:
  PendingSet() : state_(std::make_shared<State>()) {}
  PendingSet(PendingSet&&) noexcept = default;
  PendingSet& operator=(PendingSet&& o) noexcept {
    abort_all();
    state_ = std::move(o.state_);
    tasks_ = std::move(o.tasks_);
    return *this;
  }
  ~PendingSet() { abort_all(); }

  // Starts `op` on the calling thread's task runtime.
  void push(Future<R> op) {
    std::erase_if(tasks_, [](const TaskHandle& h) { return h.is_finished(); });
    tasks_.push_back(detail::spawn_ambient(run(state_, std::move(op))));
  }

  // The next finished operation's result; waits (for ever, when the set is empty) otherwise.
  Future<R> next() { return next_on(state_); }
  // The next finished operation's result, or nothing when none has finished yet; never waits.
  std::optional<R> try_next() { return take(*state_); }
  // As next, but a cancellation ends the wait with nothing instead of throwing; no result is
  // taken then.
  Future<std::optional<R>> next_or_abort() { return next_or_abort_on(state_); }

 private:
  struct State {
    std::mutex mutex;
    std::deque<R> done;  // guarded by mutex
    detail::WaitQueue waiters;
  };

  void abort_all() {
    for (auto& h : tasks_)
      h.abort();
    tasks_.clear();
  }

  static Task run(std::shared_ptr<State> st, Future<R> op) {
    R r = co_await std::move(op);
    {
      std::lock_guard lock(st->mutex);
      st->done.push_back(std::move(r));
    }
    st->waiters.wake_one();
  }

  static std::optional<R> take(State& st) {
    std::lock_guard lock(st.mutex);
    if (st.done.empty())
      return std::nullopt;
    std::optional<R> r(std::move(st.done.front()));
    st.done.pop_front();
    return r;
  }

  static Future<R> next_on(std::shared_ptr<State> st) {
    for (;;) {
      if (auto r = take(*st))
        co_return std::move(*r);
      co_await st->waiters.wait([&st] {
        std::lock_guard lock(st->mutex);
        return !st->done.empty();
      });
    }
  }

  static Future<std::optional<R>> next_or_abort_on(std::shared_ptr<State> st) {
    for (;;) {
      if (auto r = take(*st))
        co_return r;
      if (!co_await st->waiters.wait_or_abort([&st] {
            std::lock_guard lock(st->mutex);
            return !st->done.empty();
          }))
        co_return std::nullopt;
    }
  }

  std::shared_ptr<State> state_;
  std::vector<TaskHandle> tasks_;
};

}  // namespace kestrovan::runtime
