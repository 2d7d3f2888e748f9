// The threads the process's end waits for: the blocking pool's, joined by its drain, and the
// threads of start_process_thread, stopped by the process's stop and joined at its end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "runtime/blocking.h"

namespace kestrovan::runtime {
namespace {

using namespace std::chrono_literals;

TEST(BlockingPoolThreads, AJobStartedWhileAnEarlierOneRunsLeavesBothToTheDrain) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> ran{0};
  // The first job is still running while each later one starts, and so stays first in the list
  // of threads that every start looks through.
  start_blocking([released, &ran] {
    released.wait();
    ++ran;
  });
  for (int i = 0; i < 8; ++i)
    start_blocking([&ran] { ++ran; });
  EXPECT_FALSE(drain_blocking_jobs(50ms));
  release.set_value();
  EXPECT_TRUE(drain_blocking_jobs(10s));
  EXPECT_EQ(ran.load(), 9);
  EXPECT_EQ(blocking_jobs_running(), 0u);
}

// One case: the process's stop is requested once in a process, for good.
TEST(ProcessThreads, TheStopEndsTheWatchesAndTheEndJoinsEveryThreadOnceItEnded) {
  std::atomic<bool> watch_stopped{false};
  start_process_thread([&](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::unique_lock lock(mutex);
    changed.wait(lock, stop, [] { return false; });
    watch_stopped = true;
  });
  // A callable that can only be moved, and takes no token.
  auto note = std::make_unique<int>(7);
  std::atomic<int> noted{0};
  start_process_thread([note = std::move(note), &noted] { noted = *note; });
  // A thread its owner could not wait for: it ends once it is let go.
  std::promise<void> let_go;
  auto gone = let_go.get_future();
  std::atomic<bool> stuck_ended{false};
  join_at_process_end(std::thread([&] {
    gone.wait();
    stuck_ended = true;
  }));
  join_at_process_end(std::thread());  // nothing to join

  EXPECT_FALSE(process_stop_requested());
  EXPECT_FALSE(join_process_threads(100ms));
  EXPECT_TRUE(process_stop_requested());
  EXPECT_TRUE(watch_stopped);
  EXPECT_EQ(noted.load(), 7);
  EXPECT_FALSE(stuck_ended);
  let_go.set_value();
  EXPECT_TRUE(join_process_threads(10s));
  EXPECT_TRUE(stuck_ended);
  // A thread started after the stop gets a token already stopped.
  std::atomic<bool> saw_stopped{false};
  start_process_thread([&](std::stop_token stop) { saw_stopped = stop.stop_requested(); });
  EXPECT_TRUE(join_process_threads(10s));
  EXPECT_TRUE(saw_stopped);
}

}  // namespace
}  // namespace kestrovan::runtime
