#include "session/session_wake.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrovan::session {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// A step no run of the tests lasts: a wait that ends has been ended by a nudge or a cancel.
constexpr auto kForever = std::chrono::hours(24);

// A nudge from another thread ends a wait, whether it comes while the loop waits or before.
TEST(SessionWake, ANudgeFromAnotherThreadEndsTheWaitWhenItComesOrBefore) {
  for (const bool before : {false, true}) {
    SCOPED_TRACE(before ? "nudged before the wait" : "nudged during the wait");
    SessionWake wake;
    asio::io_context io;
    bool ended = false;
    std::thread nudger;
    if (before)
      wake.nudge();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          if (!before)
            nudger = std::thread([&] { wake.nudge(); });
          co_await wake.wait(kForever);
          ended = true;
        },
        asio::detached);
    io.run();
    if (nudger.joinable())
      nudger.join();
    EXPECT_TRUE(ended);
  }
}

// A nudge serves one wait: the next lasts its step. A wait given up for another source (the hub's
// command) leaves nothing behind.
TEST(SessionWake, ANudgeEndsOneWaitAndAGivenUpWaitLeavesNothing) {
  SessionWake wake;
  asio::io_context io;
  std::vector<size_t> winners;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto race = [&]() -> asio::awaitable<size_t> {
          asio::steady_timer other(executor, 20ms);
          auto won = co_await (wake.wait(kForever) || other.async_wait(asio::use_awaitable));
          co_return won.index();
        };
        wake.nudge();
        winners.push_back(co_await race());  // the nudge
        winners.push_back(co_await race());  // the other source: nothing was left
        wake.nudge();
        winners.push_back(co_await race());  // a new nudge still counts
      },
      asio::detached);
  io.run();
  EXPECT_EQ(winners, (std::vector<size_t>{0, 1, 0}));
}

}  // namespace
}  // namespace kestrovan::session
