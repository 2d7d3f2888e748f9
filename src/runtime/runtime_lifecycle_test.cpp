// Runtime lifecycles under load: runtimes made, used and destroyed in a loop from several threads
// with sleeps, intervals, spawned tasks and sockets still pending when they go, in both orders
// (timers first, task runtime first), on a manual clock and on the real one. What outlives a
// runtime (a task handle, a sleep not yet awaited) stays safe and reports the runtime gone.
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "runtime/testing/runtime_stress_test_support.h"
#include "runtime/task_runtime.h"
#include "runtime/testing/test_support.h"

namespace kestrovan::runtime {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using testing::aborted_when_awaited;
using testing::eventually;
using testing::finishes;

SocketFd loopback_socket(int type) {
  SocketFd fd(::socket(AF_INET, type, 0));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  if (type == SOCK_STREAM) {
    EXPECT_EQ(::listen(fd.get(), 4), 0);
  }
  return fd;
}

struct Leftovers {
  std::optional<TaskHandle> handle;
  std::optional<Future<void>> sleep;
};

// One lifecycle: a runtime on `clock` and a scheduler of one or two threads, loaded with waits and
// sockets, then destroyed in the order `round` picks. Returns what outlived them.
Leftovers one_lifecycle(platform::Clock& clock, platform::ManualClock* manual, unsigned round) {
  Leftovers left;
  std::atomic<int> started{0};
  std::atomic<int> ticks{0};
  auto rt = std::make_unique<TaskRuntime>(clock);
  auto scheduler = std::make_unique<TaskScheduler>(1 + round % 2, "webrtc-life");
  // Each task counts itself started once it is done with `rt` itself: what it awaits afterwards
  // (sleeps, an interval, sockets) must stay safe when the runtime goes.
  // A sleeper that never wakes, and an interval that ticks as the clock moves.
  left.handle = scheduler->spawn([](TaskRuntime& rt, std::atomic<int>& started) -> Task {
    auto sleep = rt.runtime_sleep(1h);
    ++started;
    co_await std::move(sleep);
  }(*rt, started));
  scheduler->spawn([](TaskRuntime& rt, std::atomic<int>& started, std::atomic<int>& ticks) -> Task {
    auto interval = rt.runtime_interval(1ms);
    ++started;
    for (;;) {
      co_await interval->tick();
      ++ticks;
    }
  }(*rt, started, ticks));
  // A task that spawns more, each racing a short sleep against a long one, then sleeping again.
  scheduler->spawn([](TaskRuntime& rt, std::atomic<int>& started) -> Task {
    for (int i = 0; i < 3; ++i) {
      rt.runtime_spawn([](Future<void> a, Future<void> b, Future<void> c) -> Task {
        co_await (std::move(a) || std::move(b));
        co_await std::move(c);
      }(rt.runtime_sleep(1ms), rt.runtime_sleep(1h), rt.runtime_sleep(2h)));
    }
    ++started;
    co_return;
  }(*rt, started));
  // Sockets with a receive and an accept pending.
  scheduler->spawn([](TaskRuntime& rt, std::atomic<int>& started) -> Task {
    auto udp = rt.runtime_bind_udp(loopback_socket(SOCK_DGRAM));
    auto tcp = rt.runtime_bind_tcp(loopback_socket(SOCK_STREAM));
    auto sleep = rt.runtime_sleep(1h);
    ++started;
    CO_ASSERT(udp.ok() && tcp.ok());
    std::byte buf[64];
    co_await ((*udp)->recv_from(buf) || (*tcp)->accept() || std::move(sleep));
  }(*rt, started));
  EXPECT_TRUE(eventually([&] { return started == 4; }));
  if (manual) {
    manual->advance(1ms);
    manual->advance(1ms);
  }
  if (round % 3 == 0) {
    EXPECT_TRUE(eventually([&] { return ticks > 0; }));
  }
  left.sleep = rt->runtime_sleep(1s);
  if (round % 2 == 0) {
    rt.reset();  // the timers first: their waits end aborted on the live scheduler
    scheduler.reset();
  } else {
    scheduler.reset();  // the task runtime first: its waits leave the timers with it
    rt.reset();
  }
  return left;
}

// Each thread's clocks, kept from one of its lifecycles to the next.
struct Clocks {
  platform::ManualClock manual;
  platform::RealClock real;
};

void run_lifecycles(bool manual_clock, unsigned threads, unsigned per_thread) {
  testing::rounds_on_threads<Clocks>(threads, per_thread, [&](Clocks& c, unsigned t, unsigned i) {
    Leftovers left = manual_clock ? one_lifecycle(c.manual, &c.manual, t + i)
                                  : one_lifecycle(c.real, nullptr, t + i);
    EXPECT_TRUE(left.handle->is_finished());
    left.handle->abort();  // harmless once the runtime is gone
    if (i % 16 == 0) {
      EXPECT_TRUE(aborted_when_awaited(std::move(*left.sleep)));
    }
  });
}

// 256 lifecycles a run, half on each clock, four threads at a time (a few seconds under the
// sanitizers; repeated runs add up to thousands).
TEST(RuntimeLifecycleTest, RuntimesDestroyedWithWorkPendingOnAManualClock) {
  run_lifecycles(true, 4, 32);
}

TEST(RuntimeLifecycleTest, RuntimesDestroyedWithWorkPendingOnTheRealClock) {
  run_lifecycles(false, 4, 32);
}

TEST(RuntimeLifecycleTest, ASleepAwaitedAfterItsTimersAreGoneReportsAborted) {
  platform::ManualClock clock;
  std::optional<Future<void>> sleep;
  {
    TaskRuntime rt(clock);
    sleep = rt.runtime_sleep(0s);
  }
  EXPECT_TRUE(aborted_when_awaited(std::move(*sleep)));
}

TEST(RuntimeLifecycleTest, CancellingAWaitStillWorksAfterOthersShutDown) {
  platform::ManualClock clock;
  TaskRuntime rt(clock);
  {
    TaskScheduler gone(1);
    gone.spawn([](TaskRuntime& rt) -> Task { co_await rt.runtime_sleep(1h); }(rt));
    ASSERT_TRUE(eventually([&] { return rt.pending_timers() == 1; }));
  }
  // The destroyed scheduler took its wait with it.
  EXPECT_EQ(rt.pending_timers(), 0u);
  TaskScheduler scheduler(2);
  auto done = testing::start(scheduler, [](TaskRuntime& rt) -> Task {
    auto r = co_await (rt.runtime_sleep(1h) || rt.runtime_sleep(5s));
    EXPECT_EQ(r.index(), 1u);
  }(rt));
  ASSERT_TRUE(eventually([&] { return rt.pending_timers() == 2; }));
  clock.advance(5s);
  ASSERT_TRUE(finishes(done));
  done.get();
  EXPECT_TRUE(eventually([&] { return rt.pending_timers() == 0; }));
}

}  // namespace
}  // namespace kestrovan::runtime
