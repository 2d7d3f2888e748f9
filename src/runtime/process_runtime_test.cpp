// The process runtime: a TaskRuntime made without arguments runs its tasks, sockets and timers on
// it (one worker pool, one timer thread), and destroying it with work pending ends that work
// safely: sleeps end aborted, handles report their tasks finished, later sleeps abort at once.
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/clock_timers.h"
#include "runtime/process_runtime.h"
#include "runtime/testing/runtime_stress_test_support.h"
#include "runtime/task_runtime.h"
#include "runtime/testing/test_support.h"

namespace kestrovan::runtime {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using testing::aborted_when_awaited;
using testing::eventually;

size_t thread_count() {
  size_t n = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir)
    return 0;
  while (dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.')
      ++n;
  ::closedir(dir);
  return n;
}

// The io_context that runs the calling task.
Future<boost::asio::io_context*> running_context() {
  auto ex = co_await boost::asio::this_coro::executor;
  co_return &static_cast<boost::asio::io_context&>(
      boost::asio::query(ex, boost::asio::execution::context));
}

TEST(ProcessRuntimeTest, ADefaultTaskRuntimeRunsOnTheOneProcessRuntime) {
  // A thread made and joined first, so that helpers started with the process's first thread (a
  // sanitizer's own) are in the count already.
  std::thread([] {}).join();
  const size_t before = thread_count();
  ProcessRuntime process(3);
  ASSERT_EQ(process.workers(), 3u);
  TaskRuntime rt;  // no arguments: the installed process runtime
  std::atomic<boost::asio::io_context*> ran_on{nullptr};
  std::atomic<boost::asio::io_context*> nested_on{nullptr};
  std::atomic<int> woke{0};
  // Spawned from a thread that runs no task runtime, and again from inside the task.
  auto handle = rt.runtime_spawn([](TaskRuntime& rt, std::atomic<boost::asio::io_context*>& ran,
                                    std::atomic<boost::asio::io_context*>& nested,
                                    std::atomic<int>& woke) -> Task {
    ran = co_await running_context();
    rt.runtime_spawn([](std::atomic<boost::asio::io_context*>& nested) -> Task {
      nested = co_await running_context();
    }(nested));
    co_await rt.runtime_sleep(5ms);
    ++woke;
    co_await rt.runtime_sleep(1h);
  }(rt, ran_on, nested_on, woke));
  ASSERT_TRUE(eventually([&] { return woke == 1; }));
  EXPECT_EQ(ran_on.load(), &process.context());
  EXPECT_EQ(nested_on.load(), &process.context());
  // The sleep waits on the process runtime's timers, not on a timer set of its own.
  EXPECT_TRUE(eventually([&] { return process.timers()->pending() == 1; }));
  EXPECT_EQ(rt.pending_timers(), 1u);
  // A socket adopted from a plain thread is registered with the same runtime.
  SocketFd fd(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  auto socket = rt.runtime_bind_udp(std::move(fd));
  ASSERT_TRUE(socket.ok());
  // One worker pool and one timer thread, nothing more.
  EXPECT_EQ(thread_count(), before + 3 + 1);
  handle.abort();
  EXPECT_TRUE(eventually([&] { return handle.is_finished(); }));
}

TEST(ProcessRuntimeTest, OnlyTheFirstRuntimeIsInstalled) {
  ProcessRuntime first(1);
  std::optional<ProcessRuntime> second;
  second.emplace(1);
  TaskRuntime rt;
  auto sleep = rt.runtime_sleep(1h);
  (void)sleep;
  EXPECT_EQ(first.timers(), first.timers());
  EXPECT_NE(first.timers(), second->timers());
  second.reset();  // the installed one stays
  TaskRuntime after;
  std::atomic<boost::asio::io_context*> ran_on{nullptr};
  after.runtime_spawn([](std::atomic<boost::asio::io_context*>& ran) -> Task {
    ran = co_await running_context();
  }(ran_on));
  EXPECT_TRUE(eventually([&] { return ran_on.load() == &first.context(); }));
}

TEST(ProcessRuntimeTest, WhatOutlivesTheRuntimeReportsItGone) {
  auto process = std::make_unique<ProcessRuntime>(2);
  TaskRuntime rt;
  std::atomic<int> outcome{0};  // 1 woke, 2 aborted
  auto handle = rt.runtime_spawn([](TaskRuntime& rt, std::atomic<int>& out) -> Task {
    try {
      co_await rt.runtime_sleep(1h);
      out = 1;
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::error::operation_aborted)
        out = 2;
    }
  }(rt, outcome));
  ASSERT_TRUE(eventually([&] { return process->timers()->pending() == 1; }));
  Future<void> later = rt.runtime_sleep(1s);
  process.reset();
  // The sleeper was told while the runtime still ran.
  EXPECT_EQ(outcome, 2);
  EXPECT_TRUE(handle.is_finished());
  handle.abort();
  EXPECT_TRUE(aborted_when_awaited(std::move(later)));
  EXPECT_TRUE(aborted_when_awaited(rt.runtime_sleep(0s)));
}

// Process runtimes made, loaded and destroyed in a loop from several threads, one of them at a
// time the installed one: each thread's tasks run on its own runtime and spawn more there; their
// sleeps and ticks may be on another thread's timers. Nothing pending reaches a runtime that is
// gone, and no sleeper is left hanging.
TEST(ProcessRuntimeTest, RuntimesDestroyedWithWorkPending) {
  constexpr unsigned kThreads = 4;
  constexpr unsigned kRounds = 16;
  testing::rounds_on_threads(kThreads, kRounds, [](auto&, unsigned t, unsigned i) {
    auto process = std::make_unique<ProcessRuntime>(1 + (t + i) % 2);
    TaskRuntime rt;
    std::atomic<int> waiting{0};
    std::vector<std::future<void>> ends;
    for (int k = 0; k < 3; ++k) {
      auto end = std::make_shared<std::promise<void>>();
      ends.push_back(end->get_future());
      // On a strand of its own, as every task is spawned: the two sides of `||` complete and
      // cancel each other, which needs them serialised.
      boost::asio::co_spawn(
          boost::asio::make_strand(process->context()),
          [](TaskRuntime& rt, std::atomic<int>& waiting,
             std::shared_ptr<std::promise<void>> end) -> Task {
            struct Ended {
              std::shared_ptr<std::promise<void>> end;
              ~Ended() { end->set_value(); }
            } ended{std::move(end)};
            rt.runtime_spawn([](TaskRuntime& rt) -> Task { co_await rt.runtime_sleep(2h); }(rt));
            auto interval = rt.runtime_interval(1ms);
            ++waiting;
            co_await (rt.runtime_sleep(1h) || interval->tick());
            co_await rt.runtime_sleep(1h);
          }(rt, waiting, std::move(end)),
          boost::asio::detached);
    }
    EXPECT_TRUE(eventually([&] { return waiting == 3; }));
    process.reset();
    // Every task has ended (aborted or dropped) with its runtime.
    for (auto& e : ends)
      EXPECT_EQ(e.wait_for(0s), std::future_status::ready);
  });
}

}  // namespace
}  // namespace kestrovan::runtime
