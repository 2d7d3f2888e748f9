// Helpers of the runtime's stress tests: rounds of making, loading and destroying runtimes from
// several threads at once, and what a wait that outlived its runtime reports.
#pragma once

#include <gtest/gtest.h>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <thread>
#include <variant>
#include <vector>

#include "runtime/task_runtime.h"
#include "runtime/testing/test_support.h"

namespace kestrovan::runtime::testing {

// Runs `round(state, thread, i)` for i below `rounds` on each of `threads` threads at once, with
// `state` a PerThread of the thread's own, and checks that every round came back.
template <class PerThread = std::monostate, class Round>
void rounds_on_threads(unsigned threads, unsigned rounds, Round round) {
  std::vector<std::thread> workers;
  std::atomic<unsigned> done{0};
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      PerThread state;
      for (unsigned i = 0; i < rounds; ++i) {
        round(state, t, i);
        ++done;
      }
    });
  }
  for (auto& w : workers)
    w.join();
  EXPECT_EQ(done, threads * rounds);
}

// True when awaiting `sleep` ends with operation_aborted.
inline bool aborted_when_awaited(Future<void> sleep) {
  TaskScheduler scheduler(1, "webrtc-late");
  std::atomic<int> outcome{0};  // 1 completed, 2 aborted, 3 other error
  scheduler.spawn([](Future<void> s, std::atomic<int>& out) -> Task {
    try {
      co_await std::move(s);
      out = 1;
    } catch (const boost::system::system_error& e) {
      out = e.code() == boost::asio::error::operation_aborted ? 2 : 3;
    }
  }(std::move(sleep), outcome));
  EXPECT_TRUE(eventually([&] { return outcome != 0; }));
  return outcome == 2;
}

}  // namespace kestrovan::runtime::testing
