#include "session/lock_watch.h"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/testing/recorded_log_test_support.h"
#include "session/testing/session_services_test_support.h"

namespace kestrovan::session {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A machine for the watch: the PC locked or not, the lock view's two flags, the opening's answers
// in order (the last repeats; an empty one stands for a failed job), and what the viewer and the
// pipeline were told. The clock moves only by the ticks.
struct WatchRig {
  platform::ManualClock clock;
  bool locked = false;
  std::optional<std::string> precheck_error;
  bool precheck_throws = false;
  bool shown = false;
  bool stopped = false;
  std::deque<std::optional<LockViewAnswer>> answers{LockViewOpened{}};
  std::vector<platform::SteadyTime> opens;
  int prechecks = 0;
  std::vector<bool> sent;
  int keyframes = 0;
  int refits = 0;
  std::optional<LockWatch> watch;

  void make() {
    LockWatchSteps steps;
    steps.clock = &clock;
    steps.precheck = [this]() -> asio::awaitable<lock::LockResult<bool>> {
      ++prechecks;
      if (precheck_throws)
        throw std::runtime_error("the job went");
      if (precheck_error)
        co_return lock::lock_fail(*precheck_error);
      co_return locked;
    };
    steps.open = [this]() -> asio::awaitable<LockViewAnswer> {
      opens.push_back(clock.steady_now());
      auto answer = answers.front();
      if (answers.size() > 1)
        answers.pop_front();
      if (!answer)
        throw Error("the job went");
      if (std::holds_alternative<LockViewOpened>(*answer)) {
        shown = true;
        stopped = false;
      }
      co_return *answer;
    };
    steps.shown = [this] { return shown; };
    steps.helper_stopped = [this] { return stopped; };
    steps.take = [this] {
      shown = false;
      stopped = false;
    };
    steps.send_shown = [this](bool s) -> asio::awaitable<void> {
      sent.push_back(s);
      co_return;
    };
    steps.want_keyframe = [this] { ++keyframes; };
    steps.refit = [this] { ++refits; };
    watch.emplace(std::move(steps), "s-1");
  }

  // One look, then the clock moves on by the watch's interval.
  std::optional<std::string> tick() {
    if (!watch)
      make();
    asio::io_context io;
    auto f = asio::co_spawn(io, watch->tick(), asio::use_future);
    io.run();
    auto end = f.get();
    clock.advance(kLockWatchEvery);
    return end;
  }

  // Ticks until the session ends or `limit` of clock time has passed.
  std::optional<std::string> run_for(std::chrono::nanoseconds limit) {
    const auto until = clock.steady_now() + limit;
    while (clock.steady_now() < until) {
      if (auto end = tick())
        return end;
    }
    return std::nullopt;
  }
};

TEST(LockWatch, AnUnlockedPcIsLookedAtEveryTickAndPrecheckErrorsLeaveTheAppOnScreen) {
  RecordedLog log;
  WatchRig rig;
  rig.precheck_error = "Agent is not elevated";
  EXPECT_FALSE(rig.run_for(5s));
  EXPECT_EQ(rig.prechecks, 10);
  EXPECT_TRUE(rig.opens.empty());
  EXPECT_TRUE(rig.sent.empty());
  rig.precheck_error.reset();
  rig.precheck_throws = true;
  EXPECT_FALSE(rig.run_for(1s));
  EXPECT_TRUE(rig.opens.empty());
}

TEST(LockWatch, ALockIsShownOnceAndToldOnlyOnChanges) {
  RecordedLog log;
  WatchRig rig;
  EXPECT_FALSE(rig.run_for(2s));
  rig.locked = true;
  EXPECT_FALSE(rig.tick());
  ASSERT_EQ(rig.opens.size(), 1u);
  EXPECT_EQ(rig.sent, std::vector<bool>{true});
  EXPECT_EQ(rig.keyframes, 1);
  EXPECT_EQ(log.with_message("the PC was locked: showing its lock screen").size(), 1u);
  EXPECT_EQ(log.with_message("the viewer is shown the PC's lock screen").size(), 1u);
  // While shown, the cover is checked once a second and nothing more is sent.
  const int before = rig.prechecks;
  EXPECT_FALSE(rig.run_for(10s));
  EXPECT_EQ(rig.prechecks - before, 10);
  EXPECT_EQ(rig.sent, std::vector<bool>{true});
  // The lock ends (the view closes itself): the app again, refitted, and the next lock check at
  // once.
  rig.shown = false;
  rig.locked = false;
  EXPECT_FALSE(rig.tick());
  EXPECT_EQ(rig.sent, (std::vector<bool>{true, false}));
  EXPECT_EQ(rig.refits, 1);
  EXPECT_EQ(rig.keyframes, 2);
  EXPECT_EQ(log.with_message("the PC is unlocked: streaming the app again").size(), 1u);
  rig.locked = true;
  EXPECT_FALSE(rig.tick());
  EXPECT_EQ(rig.opens.size(), 2u);
}

TEST(LockWatch, BusyAnswersEveryTwoSecondsEndTheSessionAMinuteAfterTheFirst) {
  RecordedLog log;
  WatchRig rig;
  rig.locked = true;
  rig.answers = {LockViewBusy{"the lock-screen service is busy with an earlier session"}};
  auto end = rig.run_for(120s);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, "pc locked: lock screen busy");
  ASSERT_GE(rig.opens.size(), 2u);
  for (size_t i = 1; i < rig.opens.size(); ++i)
    EXPECT_EQ(rig.opens[i] - rig.opens[i - 1], 2s);
  EXPECT_EQ(rig.opens.back() - rig.opens.front(), 60s);
  EXPECT_EQ(log.with_message("the PC was locked, and the lock screen's service is busy with an "
                             "earlier session: asking again shortly")
                .size(),
            30u);
  EXPECT_EQ(log.with_message("the PC was locked, and its lock screen cannot be shown: the "
                             "lock-screen service is busy with an earlier session")
                .size(),
            1u);
  EXPECT_TRUE(rig.sent.empty());
}

TEST(LockWatch, RefusalsWithinTheirGapsThenSuccessShowTheLockScreenWithBothStreaksCleared) {
  RecordedLog log;
  WatchRig rig;
  rig.locked = true;
  const LockViewAnswer refused = LockViewFailed{"lock screen preparation failed"};
  rig.answers = {refused, refused, refused, LockViewOpened{}, refused};
  EXPECT_FALSE(rig.run_for(8s));
  ASSERT_EQ(rig.opens.size(), 4u);
  EXPECT_EQ(rig.sent, std::vector<bool>{true});
  EXPECT_EQ(log.with_message("the PC was locked, and its lock screen was refused (lock screen "
                             "preparation failed): asking again shortly")
                .size(),
            3u);
  // The helper stops: its restarts are refused every 2 s. A streak that still ran from the first
  // refusal would be spent 15 s after it; cleared, it runs 15 s from the first restart.
  const auto first_refusal = rig.opens.front();
  rig.stopped = true;
  auto end = rig.run_for(30s);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, "pc locked: lock screen unavailable");
  const auto restarts = std::vector(rig.opens.begin() + 4, rig.opens.end());
  EXPECT_GT(restarts.back() - first_refusal, 20s);
  EXPECT_EQ(restarts.back() - restarts.front(), 16s);
  EXPECT_EQ(log.with_message("the lock screen's helper had stopped, and its lock screen cannot be "
                             "shown again: lock screen preparation failed")
                .size(),
            1u);
}

TEST(LockWatch, AHelperStoppedAfterTheUnlockNeedsTwoReadingsTwoSecondsApart) {
  RecordedLog log;
  WatchRig rig;
  rig.locked = true;
  EXPECT_FALSE(rig.tick());
  rig.clock.advance(2s);
  rig.locked = false;
  rig.stopped = true;
  const auto stopped_at = rig.clock.steady_now();
  while (rig.shown) {
    ASSERT_FALSE(rig.tick());
    ASSERT_LT(rig.clock.steady_now() - stopped_at, 10s);
  }
  // Readings at 0 s and 2 s; the tick of the second takes the view.
  EXPECT_EQ(rig.clock.steady_now() - stopped_at, 2500ms);
  EXPECT_EQ(rig.opens.size(), 1u);
  EXPECT_EQ(rig.sent, (std::vector<bool>{true, false}));
  EXPECT_EQ(rig.refits, 1);
  EXPECT_EQ(log.with_message("the lock screen's helper had stopped, and the PC is unlocked: "
                             "streaming the app again")
                .size(),
            1u);
}

TEST(LockWatch, AHelperStoppedWhileLockedIsRestartedWithAKeyframe) {
  RecordedLog log;
  WatchRig rig;
  rig.locked = true;
  rig.answers = {LockViewOpened{}, LockViewBusy{"busy"}, LockViewOpened{}};
  EXPECT_FALSE(rig.tick());
  const int keyframes = rig.keyframes;
  rig.stopped = true;
  EXPECT_FALSE(rig.run_for(4s));
  ASSERT_EQ(rig.opens.size(), 3u);
  EXPECT_EQ(rig.opens[2] - rig.opens[1], 2s);
  EXPECT_FALSE(rig.stopped);
  EXPECT_EQ(rig.keyframes, keyframes + 1);
  EXPECT_EQ(rig.sent, std::vector<bool>{true});
  EXPECT_EQ(log.with_message("the lock screen's helper had stopped, and its lock screen was "
                             "refused (busy): asking again shortly")
                .size(),
            1u);
  EXPECT_EQ(log.with_message("the lock screen's helper had stopped: its lock screen is shown again")
                .size(),
            1u);
}

TEST(LockWatch, EndReasonsOfFailedJobsOtherErrorsAndTheCover) {
  struct Case {
    const char* name;
    std::optional<LockViewAnswer> answer;
    bool stop_helper;
    bool cover_fails;
    const char* reason;
  };
  const Case cases[] = {
      {"open job failed", std::nullopt, false, false, "pc locked: lock screen unavailable"},
      {"other error", LockViewFailed{"Agent session changed"}, false, false,
       "pc locked: lock screen unavailable"},
      {"restart job failed", std::nullopt, true, false, "pc locked: lock screen unavailable"},
      {"cover check", LockViewOpened{}, false, true, "pc locked: lock cover recovery unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordedLog log;
    WatchRig rig;
    rig.locked = true;
    if (c.stop_helper) {
      rig.shown = true;
      rig.stopped = true;
    }
    rig.answers = {c.answer};
    std::optional<std::string> end = rig.tick();
    if (c.cover_fails) {
      ASSERT_FALSE(end);
      rig.precheck_error = "input desktop is not Winlogon";
      end = rig.run_for(2s);
    }
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, c.reason);
  }
}

TEST(LockWatch, TheOpenStepTellsBusyAndRefusalsApart) {
  struct Services : testing::TestSessionServices {
    Services() : TestSessionServices(nullptr) {}
    lock::LockServiceUnavailable why;
    Result<lock::LockViewClient, lock::LockServiceUnavailable> start_lock_view_client() override {
      return Err<lock::LockServiceUnavailable>{why};
    }
  };
  using Kind = lock::LockServiceUnavailable::Kind;
  struct Case {
    lock::LockServiceUnavailable why;
    LockViewAnswer answer;
  };
  const Case cases[] = {
      {{Kind::Busy, {}}, LockViewBusy{"the lock-screen service is busy with an earlier session"}},
      {{Kind::Refused, std::string(lock::kRefusedBeforePipe)},
       LockViewFailed{std::string(lock::kRefusedBeforePipe)}},
      {{Kind::NotMachineWide, {}},
       LockViewFailed{
           "this Kestrovan is not the machine-wide one the lock-screen service answers"}},
      {{Kind::NoService, {}}, LockViewFailed{"no lock-screen service on this PC"}},
  };
  for (const auto& c : cases) {
    auto services = std::make_shared<Services>();
    services->why = c.why;
    const auto view = media::lock_view_new();
    auto open = lock_view_open_step(services, view);
    asio::io_context io;
    auto f = asio::co_spawn(io, open(), asio::use_future);
    io.run();
    const auto answer = f.get();
    EXPECT_EQ(answer.index(), c.answer.index());
    if (auto* busy = std::get_if<LockViewBusy>(&answer))
      EXPECT_EQ(busy->error, std::get<LockViewBusy>(c.answer).error);
    if (auto* failed = std::get_if<LockViewFailed>(&answer))
      EXPECT_EQ(failed->error, std::get<LockViewFailed>(c.answer).error);
    EXPECT_FALSE(media::lock_view_active(view));
  }
}

}  // namespace
}  // namespace kestrovan::session
