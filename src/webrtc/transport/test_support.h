// Helpers of the runtime's tests: running coroutines on a test's own task runtime and waiting,
// with a real-time limit, for conditions that other threads make true.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "webrtc/transport/task_runtime.h"

// ASSERT for coroutine bodies, where gtest's ASSERT (a plain return) cannot stand.
#define CO_ASSERT(condition)                            \
  do {                                                  \
    if (!(condition)) {                                 \
      ADD_FAILURE() << "assertion failed: " #condition; \
      co_return;                                        \
    }                                                   \
  } while (false)

namespace kestrovan::webrtc::testing {

// Polls `condition` until it holds or 10 s of real time have passed (a hung test fails, it does
// not hang CI).
inline bool eventually(const std::function<bool()>& condition) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (condition())
      return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return condition();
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

}  // namespace kestrovan::webrtc::testing
