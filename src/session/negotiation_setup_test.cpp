#include "session/negotiation_setup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/testing/recorded_log_test_support.h"

namespace kestrovan::session {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(SessionCoreSettings, SetsTheSessionsIceTimersAndTurnsMulticastDnsOff) {
  for (bool relay_only : {false, true}) {
    const auto s = session_core_settings(relay_only);
    EXPECT_EQ(s.ice_check_interval, runtime::Duration(50ms));
    EXPECT_EQ(s.ice_srflx_acceptance_min_wait, runtime::Duration(150ms));
    EXPECT_EQ(s.ice_prflx_acceptance_min_wait, runtime::Duration(150ms));
    EXPECT_EQ(s.ice_relay_acceptance_min_wait,
              relay_only ? runtime::Duration(0) : runtime::Duration(500ms));
    EXPECT_EQ(s.ice_max_binding_requests, 28);
    EXPECT_EQ(s.turn_refresh_interval, runtime::Duration(60s));
    EXPECT_EQ(s.multicast_dns_switch(), 0);
    // Left at the agent's defaults.
    EXPECT_FALSE(s.ice_host_acceptance_min_wait);
    EXPECT_FALSE(s.ice_disconnected_timeout);
    EXPECT_FALSE(s.ice_failed_timeout);
    EXPECT_FALSE(s.ice_keepalive_interval);
    EXPECT_FALSE(s.rebind_on_ice_restart);
  }
  EXPECT_EQ(session_bind_addrs(std::nullopt), (std::vector<std::string>{"0.0.0.0:0"}));
  EXPECT_EQ(session_bind_addrs(SocketAddress{*IpAddress::parse("192.168.1.20"), 50000}),
            (std::vector<std::string>{"0.0.0.0:0", "192.168.1.20:50000"}));
  // A PC with loopback alone also binds there, or a viewer on it would have nothing to reach.
  EXPECT_EQ(session_bind_addrs(SocketAddress{*IpAddress::parse("192.168.1.20"), 50000},
                               true),
            (std::vector<std::string>{"0.0.0.0:0", "127.0.0.1:0", "192.168.1.20:50000"}));
  const std::vector<media::VideoCodec> codecs = {media::VideoCodec::Av1{false},
                                                 media::VideoCodec::Vp9{}};
  EXPECT_EQ(offering_line(codecs), "offering AV1, VP9");
}

// Runs the lock branch with its clock moving by itself: 20 ms of clock time every real
// millisecond, besides what the steps add.
struct LockRun {
  platform::ManualClock clock;
  std::vector<LockViewAnswer> answers;  // the last one repeats
  size_t opens = 0;
  std::vector<platform::SteadyTime> open_times;
  std::function<bool(size_t round)> still_locked = [](size_t) { return true; };
  std::chrono::nanoseconds extra_per_check{0};

  std::pair<LockBranchOutcome, platform::SteadyTime> run() {
    asio::io_context io;
    LockBranchSteps steps;
    steps.clock = &clock;
    steps.open = [this]() -> asio::awaitable<LockViewAnswer> {
      open_times.push_back(clock.steady_now());
      co_return answers[std::min(opens++, answers.size() - 1)];
    };
    steps.still_locked = [this]() -> asio::awaitable<bool> {
      clock.advance(extra_per_check);
      co_return still_locked(opens);
    };
    protocol::Uuid id;
    auto f = asio::co_spawn(io, lock_branch(std::move(steps), id), asio::use_future);
    std::atomic<bool> done{false};
    std::thread mover([&] {
      while (!done) {
        clock.advance(20ms);
        std::this_thread::sleep_for(1ms);
      }
    });
    io.run();
    done = true;
    mover.join();
    return {f.get(), clock.steady_now()};
  }
};

TEST(LockBranch, ABusyServiceIsAskedAgainUntilTheEpisodeHasLastedAMinute) {
  RecordedLog log;
  LockRun r;
  r.answers = {LockViewBusy{"busy"}};
  const auto start = r.clock.steady_now();
  auto [outcome, end] = r.run();
  ASSERT_TRUE(std::holds_alternative<LockReason>(outcome));
  EXPECT_EQ(std::get<LockReason>(outcome).text, "pc locked: lock screen busy");
  // Every 2 s (and a little more, as the clock moves by itself) for 60 s.
  const auto asked = log.with_message(
      "the lock screen's service is busy with an earlier session: asking again shortly");
  EXPECT_GE(asked.size(), 15u);
  EXPECT_LE(asked.size(), 30u);
  EXPECT_GE(r.open_times.back() - start, 60s);
  EXPECT_LT(r.open_times.back() - start, 66s);
  EXPECT_EQ(log.with_message("the PC is locked, and its lock screen cannot be shown: busy").size(),
            1u);
  (void)end;
}

TEST(LockBranch, RefusalsEndAfterFifteenSecondsUnlessTheyComeMoreThanSixApart) {
  {
    RecordedLog log;
    LockRun r;
    r.answers = {LockViewFailed{"lock screen preparation failed"}};
    const auto start = r.clock.steady_now();
    auto [outcome, end] = r.run();
    ASSERT_TRUE(std::holds_alternative<LockReason>(outcome));
    EXPECT_EQ(std::get<LockReason>(outcome).text, "pc locked");
    EXPECT_GE(r.open_times.back() - start, 15s);
    EXPECT_LT(r.open_times.back() - start, 20s);
    EXPECT_GE(log.with_message("the lock screen was refused (lock screen preparation failed): "
                               "asking again shortly")
                  .size(),
              5u);
  }
  {
    // 5 s more at each check: more than 6 s between refusals, a new episode every time; the PC
    // is unlocked at the tenth.
    RecordedLog log;
    LockRun r;
    r.answers = {LockViewFailed{"lock service verification or helper startup failed"}};
    r.extra_per_check = 5s;
    r.still_locked = [](size_t round) { return round < 10; };
    auto [outcome, end] = r.run();
    EXPECT_TRUE(std::holds_alternative<LockGone>(outcome));
    EXPECT_EQ(r.opens, 10u);
    EXPECT_EQ(log.with_message("the PC was unlocked while the lock screen was asked for").size(),
              1u);
  }
}

TEST(LockBranch, ShownAtOnceOrAnyOtherErrorEndsAtOnce) {
  {
    RecordedLog log;
    LockRun r;
    r.answers = {LockViewBusy{"busy"}, LockViewOpened{}};
    auto [outcome, end] = r.run();
    EXPECT_TRUE(std::holds_alternative<LockShown>(outcome));
    EXPECT_EQ(log.with_message("the PC is locked: its lock screen is shown first").size(), 1u);
  }
  {
    LockRun r;
    r.answers = {LockViewBusy{"busy"}, LockViewFailed{"Agent is not elevated"}};
    auto [outcome, end] = r.run();
    ASSERT_TRUE(std::holds_alternative<LockReason>(outcome));
    // The last answer decides the reason's words.
    EXPECT_EQ(std::get<LockReason>(outcome).text, "pc locked");
    EXPECT_EQ(r.opens, 2u);
  }
}

}  // namespace
}  // namespace kestrovan::session
