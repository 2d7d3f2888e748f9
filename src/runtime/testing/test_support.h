// Helpers of the runtime's tests: running coroutines on a test's own task runtime and waiting,
// with a real-time limit, for conditions that other threads make true.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "base/testing/eventually_test_support.h"
#include "runtime/task_runtime.h"

// ASSERT for coroutine bodies, where gtest's ASSERT (a plain return) cannot stand.
#define CO_ASSERT(condition)                            \
  do {                                                  \
    if (!(condition)) {                                 \
      ADD_FAILURE() << "assertion failed: " #condition; \
      co_return;                                        \
    }                                                   \
  } while (false)

namespace kestrovan::runtime::testing {

// Polls `condition` until it holds or 10 s of real time have passed (a hung test fails, it does
// not hang CI).
inline bool eventually(const std::function<bool()>& condition) {
  return kestrovan::eventually(condition, std::chrono::seconds(10), std::chrono::microseconds(200));
}

// Spawns `task` on `scheduler`; the future is ready when it has finished.
inline std::future<void> start(TaskScheduler& scheduler, Task task) {
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  scheduler.spawn([](Task t, std::shared_ptr<std::promise<void>> d) -> Task {
    try {
      co_await std::move(t);
      d->set_value();
    } catch (...) {
      d->set_exception(std::current_exception());
    }
  }(std::move(task), done));
  return f;
}

inline bool finishes(std::future<void>& f) {
  return f.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

}  // namespace kestrovan::runtime::testing
