// AsyncMutex, Notify, channels and the driver's receive slot: their waiting rules, with every task
// driven by hand on io_contexts that the test polls, so each interleaving is exact.
#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "runtime/async_mutex.h"
#include "runtime/channel.h"
#include "runtime/notify.h"
#include "runtime/pending_set.h"
#include "runtime/task_runtime.h"
#include "runtime/testing/test_support.h"

namespace kestrovan::runtime {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Runs what is ready on `io`, also after it once ran out of work.
void poll(asio::io_context& io) {
  io.restart();
  io.poll();
}

// A coroutine on `io`, started by the next poll.
void run(asio::io_context& io, Task task, asio::cancellation_slot slot = {}) {
  asio::co_spawn(io, std::move(task), asio::bind_cancellation_slot(slot, asio::detached));
}

TEST(ChannelTest, CapacityZeroMeansOneAndSendWaitsForRoom) {
  asio::io_context io;
  auto [tx, rx] = channel<int>(0);
  int sent = 0;
  run(io, [](ChannelSender<int> tx, int& sent) -> Task {
    for (int i = 1; i <= 2; ++i) {
      EXPECT_TRUE((co_await tx.send(i)).ok());
      sent = i;
    }
  }(tx, sent));
  poll(io);
  EXPECT_EQ(sent, 1);  // the first fits, the second waits
  std::optional<int> got;
  run(io, [](ChannelReceiver<int> rx, std::optional<int>& got) -> Task {
    got = co_await rx.recv();
  }(rx, got));
  poll(io);
  EXPECT_EQ(got, 1);
  EXPECT_EQ(sent, 2);
}

TEST(ChannelTest, TrySendPastCapacityGivesTheMessageBackMarkedFull) {
  auto [tx, rx] = channel<std::string>(256);
  for (int i = 0; i < 256; ++i)
    ASSERT_TRUE(tx.try_send(std::to_string(i)).ok());
  auto r = tx.try_send("257th");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, TrySendError<std::string>::Kind::Full);
  EXPECT_EQ(r.error().message, "257th");
}

TEST(ChannelTest, ClosingByEitherSide) {
  asio::io_context io;
  {
    // The last receiver gone: send gives the message back at once, try_send marks it closed.
    auto [tx, rx] = channel<int>(4);
    { auto dropped = std::move(rx); }
    std::optional<int> back;
    run(io, [](ChannelSender<int> tx, std::optional<int>& back) -> Task {
      auto r = co_await tx.send(7);
      if (!r.ok())
        back = r.error();
    }(tx, back));
    poll(io);
    EXPECT_EQ(back, 7);
    auto t = tx.try_send(8);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().kind, TrySendError<int>::Kind::Closed);
  }
  {
    // The last sender gone: what was queued comes out in order, then nothing.
    std::optional<ChannelReceiver<int>> rx;
    {
      auto [tx, r] = channel<int>(4);
      rx.emplace(r);
      ASSERT_TRUE(tx.try_send(1).ok());
      ASSERT_TRUE(tx.try_send(2).ok());
    }
    std::vector<std::optional<int>> got;
    run(io, [](ChannelReceiver<int> rx, std::vector<std::optional<int>>& got) -> Task {
      for (int i = 0; i < 3; ++i)
        got.push_back(co_await rx.recv());
    }(*rx, got));
    poll(io);
    EXPECT_EQ(got, (std::vector<std::optional<int>>{1, 2, std::nullopt}));
  }
}

TEST(ChannelTest, ClosingWakesAWaitingReceiver) {
  asio::io_context io;
  std::optional<ChannelSender<int>> tx;
  std::optional<ChannelReceiver<int>> rx;
  {
    auto [t, r] = channel<int>(1);
    tx.emplace(t);
    rx.emplace(r);
  }
  bool ended = false;
  run(io, [](ChannelReceiver<int> rx, bool& ended) -> Task {
    ended = !(co_await rx.recv()).has_value();
  }(*rx, ended));
  poll(io);
  EXPECT_FALSE(ended);
  tx.reset();
  poll(io);
  EXPECT_TRUE(ended);
}

TEST(NotifyTest, NotifiesOnlyListenersAlreadyWaiting) {
  asio::io_context io;
  Notify notify;
  notify.notify_all();  // nobody waits: nothing happens, nothing is stored
  int woken = 0;
  // Created before the next notify_all, first awaited after it: waits for the one after.
  auto early = notify.notified();
  notify.notify_all();
  run(io, [](Future<void> f, int& woken) -> Task {
    co_await std::move(f);
    ++woken;
  }(std::move(early), woken));
  poll(io);
  EXPECT_EQ(woken, 0);
  notify.notify_all();
  poll(io);
  EXPECT_EQ(woken, 1);
}

// The callback listener: a wake-up raised while none is attached is kept, once however often it
// came, for the next one to attach; after detach nothing reaches the old callback.
TEST(NotifyTest, ACallbackGetsTheWakeUpKeptWhileNoneWasAttached) {
  Notify notify;
  notify.notify_all();
  notify.notify_all();
  int first = 0;
  notify.attach([&first] { ++first; });
  EXPECT_EQ(first, 1);  // the kept wake-up, once
  notify.notify_all();
  EXPECT_EQ(first, 2);
  notify.detach();
  notify.notify_all();
  EXPECT_EQ(first, 2);
  int second = 0;
  notify.attach([&second] { ++second; });
  EXPECT_EQ(second, 1);  // raised after the detach, kept for this one
  notify.attach([&second] { second += 10; });
  EXPECT_EQ(second, 1);  // nothing was kept this time
}

struct LockWaiter {
  asio::io_context io;
  asio::cancellation_signal cancel;
  bool locked = false;
};

void wait_for_lock(AsyncMutex<int>& m, LockWaiter& w) {
  run(
      w.io,
      [](AsyncMutex<int>& m, LockWaiter& w) -> Task {
        auto guard = co_await m.lock();
        w.locked = true;
        ++*guard;
      }(m, w),
      w.cancel.slot());
}

TEST(AsyncMutexTest, EachUnlockWakesOneWaiter) {
  AsyncMutex<int> m(0);
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(m.try_lock());
  LockWaiter a, b;
  wait_for_lock(m, a);
  wait_for_lock(m, b);
  poll(a.io);
  poll(b.io);
  held.reset();
  poll(a.io);
  EXPECT_TRUE(a.locked);  // woken first, took and released the lock
  EXPECT_FALSE(b.locked);
  poll(b.io);
  EXPECT_TRUE(b.locked);  // woken by the first one's unlock
  EXPECT_EQ(**m.try_lock(), 2);
}

TEST(AsyncMutexTest, AWakeUpThatCannotBeUsedGoesToTheNextWaiter) {
  {
    SCOPED_TRACE("woken, then cancelled by the other branch of its select");
    AsyncMutex<int> m(0);
    Notify other;
    auto held = m.try_lock();
    asio::io_context io;
    LockWaiter b;
    bool a_locked = false;
    run(io, [](AsyncMutex<int>& m, Notify& other, bool& a_locked) -> Task {
      auto r = co_await (m.lock() || other.notified());
      a_locked = r.index() == 0;
    }(m, other, a_locked));
    poll(io);
    wait_for_lock(m, b);
    poll(b.io);
    // The other branch completes first; the lock's wake-up arrives after its cancellation.
    other.notify_all();
    held.reset();
    poll(io);
    EXPECT_FALSE(a_locked);
    poll(b.io);
    EXPECT_TRUE(b.locked);
  }
  {
    SCOPED_TRACE("woken, then destroyed before it resumed");
    AsyncMutex<int> m(0);
    auto held = m.try_lock();
    auto a = std::make_unique<LockWaiter>();
    LockWaiter b;
    wait_for_lock(m, *a);
    poll(a->io);
    wait_for_lock(m, b);
    poll(b.io);
    held.reset();  // wakes a, whose io_context has not run since
    a.reset();
    poll(b.io);
    EXPECT_TRUE(b.locked);
  }
}

TEST(DriverCommandRecvTest, EmptySlotStaysQuietAndACompletedReceiveEmptiesIt) {
  platform::ManualClock clock;
  TaskRuntime rt(clock);
  TaskScheduler scheduler(1);
  auto [tx, rx] = channel<int>(4);
  DriverCommandRecv<int> slot;
  ASSERT_TRUE(tx.try_send(5).ok());
  std::vector<std::string> seen;
  std::atomic<size_t> steps{0};
  auto done = testing::start(
      scheduler,
      [](TaskRuntime& rt, DriverCommandRecv<int>& slot, ChannelReceiver<int> rx,
         std::vector<std::string>& seen, std::atomic<size_t>& steps) -> Task {
        auto select = [&]() -> Future<std::string> {
          auto next = slot.next_or_abort();
          auto timer = rt.runtime_sleep(1s);
          // The slot's three answers and the timer's come flattened into one variant.
          auto r = co_await (std::move(next) || std::move(timer));
          if (std::holds_alternative<std::monostate>(r))
            co_return "timer";
          if (auto* i = std::get_if<int>(&r))
            co_return std::to_string(*i);
          co_return std::holds_alternative<ChannelClosed>(r) ? "closed" : "empty";
        };
        seen.push_back(co_await select());  // empty slot
        slot.set(rx);
        seen.push_back(co_await select());  // the queued message
        EXPECT_TRUE(slot.is_empty());
        steps = 2;
        seen.push_back(co_await select());  // empty again, though the channel holds more
      }(rt, slot, rx, seen, steps));
  ASSERT_TRUE(testing::eventually([&] { return rt.pending_timers() == 1; }));
  clock.advance(1s);
  ASSERT_TRUE(testing::eventually([&] { return steps == 2 && rt.pending_timers() == 1; }));
  ASSERT_TRUE(tx.try_send(6).ok());
  clock.advance(1s);
  ASSERT_TRUE(testing::finishes(done));
  EXPECT_EQ(seen, (std::vector<std::string>{"timer", "5", "timer"}));
  // The message the quiet slot did not take is still there.
  auto left = rx.try_recv();
  ASSERT_TRUE(std::holds_alternative<int>(left));
  EXPECT_EQ(std::get<int>(left), 6);
}

// A wait cancelled from outside: the throwing form reports aborted to its caller, the select's
// form answers false, and neither takes the message that arrives afterwards.
TEST(CancelledWaitTest, OutsideCancellationReportsAbortedAndTakesNothing) {
  struct Case {
    const char* name;
    std::function<Future<std::string>(ChannelReceiver<int>&)> wait;
  };
  const Case cases[] = {
      {"recv",
       [](ChannelReceiver<int>& rx) -> Future<std::string> {
         try {
           auto next = rx.recv();
           (void)co_await std::move(next);
           co_return "received";
         } catch (const boost::system::system_error& e) {
           co_return e.code() == asio::error::operation_aborted ? "aborted" : "other error";
         }
       }},
      {"ready",
       [](ChannelReceiver<int>& rx) -> Future<std::string> {
         try {
           auto next = rx.ready();
           co_await std::move(next);
           co_return "ready";
         } catch (const boost::system::system_error& e) {
           co_return e.code() == asio::error::operation_aborted ? "aborted" : "other error";
         }
       }},
      {"ready_or_abort",
       [](ChannelReceiver<int>& rx) -> Future<std::string> {
         auto next = rx.ready_or_abort();
         const bool ready = co_await std::move(next);
         co_return ready ? "ready" : "aborted";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    asio::cancellation_signal cancel;
    auto [tx, rx] = channel<int>(2);
    std::string outcome;
    run(
        io,
        [](const Case& c, ChannelReceiver<int>& rx, std::string& outcome) -> Task {
          auto wait = c.wait(rx);
          outcome = co_await std::move(wait);
        }(c, rx, outcome),
        cancel.slot());
    poll(io);
    EXPECT_EQ(outcome, "");
    cancel.emit(asio::cancellation_type::all);
    poll(io);
    EXPECT_EQ(outcome, "aborted");
    ASSERT_TRUE(tx.try_send(3).ok());
    poll(io);
    auto left = rx.try_recv();
    ASSERT_TRUE(std::holds_alternative<int>(left));
    EXPECT_EQ(std::get<int>(left), 3);
  }
}

// The driver's slot in a select whose other branch wins in the same turn as a message arrives:
// the slot's wait was already woken when it was cancelled. It ends without throwing, the message
// stays in the channel, and the wake-up goes on to the next receiver waiting.
TEST(CancelledWaitTest, AWokenSlotThatLosesTheSelectLeavesTheMessage) {
  asio::io_context io;
  Notify other;
  auto [tx, rx] = channel<int>(4);
  DriverCommandRecv<int> slot;
  slot.set(rx);
  std::string outcome;
  run(io, [](DriverCommandRecv<int>& slot, Notify& other, std::string& outcome) -> Task {
    try {
      // The two answers come flattened into one variant: the slot's three, then the other's.
      auto r = co_await (slot.next_or_abort() || other.notified());
      if (std::holds_alternative<std::monostate>(r))
        outcome = "other";
      else if (std::holds_alternative<ChannelEmpty>(r))
        outcome = "empty";
      else
        outcome = "took a message";
    } catch (const std::exception& e) {
      outcome = std::string("threw: ") + e.what();
    }
  }(slot, other, outcome));
  poll(io);
  asio::io_context next_io;
  std::optional<int> next_got;
  run(next_io, [](ChannelReceiver<int> rx, std::optional<int>& got) -> Task {
    got = co_await rx.recv();
  }(rx, next_got));
  poll(next_io);
  other.notify_all();
  ASSERT_TRUE(tx.try_send(7).ok());  // wakes the slot's wait, first in line
  poll(io);
  EXPECT_EQ(outcome, "other");
  EXPECT_FALSE(slot.is_empty());  // its receive did not complete
  poll(next_io);
  EXPECT_EQ(next_got, 7);

  // A later look finds what arrives next.
  ASSERT_TRUE(tx.try_send(8).ok());
  auto r = slot.try_next();
  ASSERT_TRUE(std::holds_alternative<int>(r));
  EXPECT_EQ(std::get<int>(r), 8);
  EXPECT_TRUE(slot.is_empty());
}

// A set's cancelled wait takes nothing: the result that finishes afterwards is handed out by the
// next look.
TEST(CancelledWaitTest, APendingSetKeepsAResultItsCancelledWaitDidNotTake) {
  platform::ManualClock clock;
  TaskRuntime rt(clock);
  TaskScheduler scheduler(1);
  Notify gate;
  std::vector<std::string> seen;
  std::atomic<bool> waiting{false};
  auto done = testing::start(scheduler,
                             [](TaskRuntime& rt, Notify& gate, std::vector<std::string>& seen,
                                std::atomic<bool>& waiting) -> Task {
                               PendingSet<int> set;
                               set.push([](Notify& gate, uint64_t epoch) -> Future<int> {
                                 co_await gate.notified_after(epoch);
                                 co_return 42;
                               }(gate, gate.epoch()));
                               seen.push_back(set.try_next() ? "early result" : "nothing yet");
                               auto r = co_await (set.next_or_abort() || rt.runtime_sleep(1s));
                               if (r.index() == 1)
                                 seen.push_back("timer");
                               else
                                 seen.push_back(std::get<0>(r) ? "result" : "cancelled");
                               waiting = true;
                               auto next = set.next();
                               seen.push_back(std::to_string(co_await std::move(next)));
                             }(rt, gate, seen, waiting));
  ASSERT_TRUE(testing::eventually([&] { return rt.pending_timers() == 1; }));
  clock.advance(1s);
  ASSERT_TRUE(testing::eventually([&] { return waiting.load(); }));
  gate.notify_all();
  ASSERT_TRUE(testing::finishes(done));
  EXPECT_EQ(seen, (std::vector<std::string>{"nothing yet", "timer", "42"}));
}

}  // namespace
}  // namespace kestrovan::runtime
