// The session task on the manual clock: a scripted machine, launch, close and negotiation around
// the real apps manager and its waiting map.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/session_end.h"
#include "base/testing/eventually_test_support.h"
#include "base/testing/recorded_log_test_support.h"
#include "core/runtime.h"
#include "session/app_end.h"
#include "session/session_task.h"
#include "session/testing/session_services_test_support.h"

namespace kestrovan::session {
namespace {

using namespace std::chrono_literals;
using log::Level;

constexpr uint64_t kApp = kAppIdBit | 7;
constexpr WindowId kWindow = 0x2a0;
constexpr uint32_t kPid = 4242;
constexpr uint64_t kCreated = 133'000'000'000'000'000;

protocol::Uuid uuid(uint8_t n) {
  protocol::Uuid u;
  u.bytes[15] = n;
  return u;
}

apps::Launch launch_of(uint32_t pid, uint64_t created) {
  apps::Launch l;
  l.name = "Acme";
  l.exe = "Acme.exe";
  l.root = platform::ProcessRef{pid, created};
  return l;
}

// The machine as the tests arrange it: processes and windows in memory; hidden windows noted.
struct FakeMachine {
  std::mutex mutex;
  std::vector<platform::ProcessEntry> processes;
  std::vector<apps::TopLevelWindow> windows;
  std::vector<uint32_t> started_pids;  // what a start began: its windows are the footprint's
  std::vector<WindowId> hidden;

  SessionMachine machine() {
    SessionMachine m;
    m.list_processes = [this] {
      std::lock_guard lock(mutex);
      return processes;
    };
    m.list_windows = [this] {
      std::lock_guard lock(mutex);
      return windows;
    };
    m.window_app_process_id = [this](WindowId w) -> std::optional<uint32_t> {
      std::lock_guard lock(mutex);
      for (const auto& tw : windows) {
        if (tw.window == w)
          return tw.app_process_id;
      }
      return std::nullopt;
    };
    m.hide_windows = [this](std::span<const WindowId> ws) {
      std::lock_guard lock(mutex);
      hidden.insert(hidden.end(), ws.begin(), ws.end());
    };
    m.footprint_windows = [this](const SessionAppRecord&, std::span<const platform::ProcessEntry>,
                                 std::span<const apps::TopLevelWindow> ws) {
      std::lock_guard lock(mutex);
      std::vector<WindowId> out;
      for (const auto& w : ws) {
        if (w.visible && std::find(started_pids.begin(), started_pids.end(), w.app_process_id) !=
                             started_pids.end())
          out.push_back(w.window);
      }
      return out;
    };
    m.game_config_store_exes = [] { return std::vector<std::string>{}; };
    return m;
  }
  void add_window(WindowId w, uint32_t pid, uint64_t created, bool visible = true) {
    std::lock_guard lock(mutex);
    processes.push_back({"Acme.exe", created, pid, 1});
    windows.push_back({w, pid, visible});
  }
  std::vector<WindowId> hidden_now() {
    std::lock_guard lock(mutex);
    return hidden;
  }
};

// A launch the test answers: it blocks until `answer` is given, and notes the cancel flag.
struct ScriptedLaunch {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<apps::LaunchResult> result;  // guarded by mutex
  std::atomic<bool> entered{false};
  std::atomic<bool> saw_cancel{false};

  void answer(apps::LaunchResult r) {
    {
      std::lock_guard lock(mutex);
      result = std::move(r);
    }
    changed.notify_all();
  }
  apps::LaunchResult run(const std::atomic<bool>& cancel) {
    entered = true;
    std::unique_lock lock(mutex);
    while (!result) {
      changed.wait_for(lock, 2ms);
      if (cancel.load() && !saw_cancel.exchange(true)) {
        // The launch notices the flag at its next step and stops.
        result = apps::Stopped{"Acme", std::nullopt};
      }
    }
    return *result;
  }
};

class SessionTaskTest : public ::testing::Test {
 protected:
  SessionTaskTest() {
    state::AppsSettings settings;
    settings.close_grace_secs = 10;
    settings.reconnect_wait_secs = 60;
    manager = std::make_shared<apps::AppsManager>(settings, apps::AppsManagerOps{});
  }
  ~SessionTaskTest() override {
    EXPECT_TRUE(eventually([] { return runtime::blocking_jobs_running() == 0; }));
  }

  // The services as the cases script them: the launch the case answers, closes and forgotten
  // games noted, the negotiation the case sets, the fixture's environment.
  class ScriptedServices final : public session::testing::TestSessionServices {
   public:
    explicit ScriptedServices(SessionTaskTest& t) : TestSessionServices(t.manager), t_(t) {}
    uint64_t window_gone_fallback(uint64_t app) override { return app; }
    apps::LaunchResult launch(uint64_t, const std::atomic<bool>& cancel) override {
      return t_.launch.run(cancel);
    }
    void run_close_job(apps::CloseJob job, std::string) override {
      std::lock_guard lock(t_.mutex);
      t_.closes.push_back(std::move(job));
    }
    bool forget_game_exe(const std::string& exe) override {
      std::lock_guard lock(t_.mutex);
      t_.forgotten.push_back(exe);
      return true;
    }
    void status_session_ended(const protocol::Uuid&) override { ++t_.board_ended; }
    void status_clear_session(const protocol::Uuid&) override { ++t_.board_cleared; }
    boost::asio::awaitable<NegotiationOutcome> negotiate(SessionRun& run) override {
      if (run.setup.session_id == uuid(1)) {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        while (t_.hold_first) {
          timer.expires_after(2ms);
          co_await timer.async_wait(boost::asio::use_awaitable);
        }
      }
      if (t_.game_noted)
        run.game_check =
            std::pair(std::string("C:\\Games\\Acme.exe"), t_.clock.steady_now() - *t_.game_noted);
      co_return t_.negotiation;
    }
    const char* getenv(const char*) override { return t_.give_up_env; }

   private:
    SessionTaskTest& t_;
  };

  std::shared_ptr<const SessionContext> context() {
    auto c = std::make_shared<SessionContext>();
    c->executor = runtime.context().get_executor();
    c->clock = &clock;
    c->services = std::make_shared<ScriptedServices>(*this);
    c->machine = std::make_shared<const SessionMachine>(fake.machine());
    c->session_counter = counter;
    return c;
  }

  SessionHandle spawn(uint64_t app = kApp,
                      std::optional<SessionJoin> previous = std::nullopt,
                      uint8_t id = 1) {
    SessionSetup setup;
    setup.session_id = uuid(id);
    setup.viewer = "viewer@example.com";
    setup.app = app;
    setup.outbox = hub::OutboxSender(outbox);
    setup.stats = stats;
    return session_spawn(std::move(setup), context(), std::move(previous));
  }

  std::vector<protocol::to_server::EndSession> ends_sent() {
    std::vector<protocol::to_server::EndSession> out;
    for (auto& m : outbox->take_all()) {
      if (auto* e = std::get_if<protocol::to_server::EndSession>(&m))
        out.push_back(*e);
    }
    return out;
  }
  size_t close_count() {
    std::lock_guard lock(mutex);
    return closes.size();
  }
  apps::CloseJob close_at(size_t i) {
    std::lock_guard lock(mutex);
    return closes.at(i);
  }
  // Gives a task just spawned the real time to reach its first wait, whose deadline the next
  // move of the clock is measured against.
  static void settle() { std::this_thread::sleep_for(100ms); }
  // Moves the manual clock on in small steps, so that every wait sees each step.
  void advance(std::chrono::milliseconds d, std::chrono::milliseconds step = 100ms) {
    settle();
    for (auto done = 0ms; done < d; done += step) {
      clock.advance(std::min(step, d - done));
      std::this_thread::sleep_for(1ms);
    }
  }

  RecordedLog log;
  platform::ManualClock clock;
  std::shared_ptr<apps::AppsManager> manager;
  FakeMachine fake;
  ScriptedLaunch launch;
  std::shared_ptr<hub::OutboxQueue> outbox = std::make_shared<hub::OutboxQueue>();
  std::shared_ptr<hub::SessionStatsStore> stats = std::make_shared<hub::SessionStatsStore>();
  std::shared_ptr<std::atomic<uint64_t>> counter = std::make_shared<std::atomic<uint64_t>>(0);
  std::mutex mutex;
  std::vector<apps::CloseJob> closes;
  std::vector<std::string> forgotten;
  std::atomic<int> board_ended{0};
  std::atomic<int> board_cleared{0};
  NegotiationOutcome negotiation = NegotiationReason{"app closed"};
  std::optional<std::chrono::seconds> game_noted;
  const char* give_up_env = nullptr;
  std::atomic<bool> hold_first{false};
  // Last, so that it stops before anything its tasks use goes.
  core::Runtime runtime{2};
};

TEST_F(SessionTaskTest, PreviousSessionWait) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> previous_ends;  // none: it never ends
    bool end_first;
    bool slow_warning;
  };
  const Case cases[] = {
      {"previous ends at 2 s", 2000ms, false, false},
      {"previous never ends", std::nullopt, false, true},
      {"an End first", std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    board_ended = 0;
    (void)outbox->take_all();
    SessionJoin previous;
    auto handle = spawn(kApp, previous);
    if (c.end_first) {
      handle.commands.send(SessionSignal{});
      handle.commands.send(SessionEnd{false});
      ASSERT_TRUE(eventually([&] { return handle.join.finished(); }));
      const auto lines = log.with_message("session ended before it began");
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].field("ending"), "false");
      EXPECT_EQ(log.with_message("ignoring signalling before the offer").size(), 1u);
      EXPECT_EQ(board_ended, 1);
      EXPECT_TRUE(ends_sent().empty());
      EXPECT_FALSE(launch.entered);
      continue;
    }
    settle();
    if (c.previous_ends) {
      advance(*c.previous_ends, *c.previous_ends);
      std::this_thread::sleep_for(20ms);
      previous.mark_finished();
    } else {
      advance(5000ms, 5000ms);
    }
    ASSERT_TRUE(eventually([&] { return launch.entered.load(); }));
    EXPECT_EQ(log.count("previous session is slow to clean up; starting anyway", Level::Warn),
              c.slow_warning ? 1u : 0u);
    launch.answer(apps::LaunchError{"no", 5});
    ASSERT_TRUE(eventually([&] { return handle.join.finished(); }));
    launch.entered = false;
    launch.result.reset();
  }
}

TEST_F(SessionTaskTest, CleanUpWaitOfEarlierSessions) {
  struct Case {
    const char* name;
    bool in_flight;
    std::optional<std::chrono::milliseconds> done_at;
    const char* waited_ms;
    const char* over;
  };
  const Case cases[] = {
      {"nothing in flight", false, std::nullopt, nullptr, nullptr},
      {"grace 10 s: gives up at 13 s", true, std::nullopt, "13000", "false"},
      {"done at 1.5 s", true, 1500ms, "1500", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    if (c.in_flight)
      manager->cleanup_begin();
    auto handle = spawn();
    settle();
    if (c.done_at) {
      manager->cleanup_end();
      advance(*c.done_at, *c.done_at);
    } else if (c.in_flight) {
      advance(13000ms, 13000ms);
    }
    ASSERT_TRUE(eventually([&] { return launch.entered.load(); }));
    const auto lines = log.with_message("waited for the last session's app to be closed");
    if (!c.waited_ms) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].field("waited_ms"), c.waited_ms);
      EXPECT_EQ(lines[0].field("over"), c.over);
    }
    launch.answer(apps::LaunchError{"no", 5});
    ASSERT_TRUE(eventually([&] { return handle.join.finished(); }));
    if (c.in_flight && !c.done_at)
      manager->cleanup_end();
    (void)0;
    launch.entered = false;
    launch.result.reset();
  }
}

TEST(SessionStartReason, LaunchFailures) {
  struct Case {
    apps::LaunchResult failure;
    std::string reason;
  };
  const Case cases[] = {
      {apps::LaunchError{"cannot start Acme: file not found", 2}, "app not found"},
      {apps::LaunchError{"cannot start Acme: path not found", 3}, "app not found"},
      {apps::LaunchError{"cannot start Acme: elevation required", 740}, "app needs administrator"},
      {apps::NoWindow{"Acme", 30, std::nullopt}, "app showed no window"},
      {apps::LaunchError{"cannot start Acme: access denied", 5},
       "cannot open the app: cannot start Acme: access denied"},
      {apps::LaunchError{"the app list has no such app", std::nullopt},
       "cannot open the app: the app list has no such app"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app_start_reason(LaunchFailed{c.failure}), c.reason);
}

TEST_F(SessionTaskTest, FailedStartSendsItsReasonAndHidesWhatItShowed) {
  fake.started_pids = {kPid};
  auto handle = spawn();
  ASSERT_TRUE(eventually([&] { return launch.entered.load(); }));
  // A starting session counts as running for the codec measurement, until it has ended.
  EXPECT_EQ(media::active_session_count(), 1u);
  fake.add_window(kWindow, kPid, kCreated);
  launch.answer(apps::LaunchError{"cannot start Acme: elevation required", 740});
  ASSERT_TRUE(eventually([&] { return handle.join.finished(); }));
  EXPECT_EQ(media::active_session_count(), 0u);
  const auto ends = ends_sent();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].reason, "app needs administrator");
  EXPECT_EQ(log.count("cannot open the app: cannot start Acme: elevation required", Level::Warn), 1u);
  // Within 10 s: no watch list, every footprint window is hidden again.
  EXPECT_EQ(fake.hidden_now(), std::vector<WindowId>{kWindow});
  EXPECT_EQ(log.count("the app did not open; hiding again 1 window(s) it showed", Level::Info), 1u);
  EXPECT_EQ(board_ended, 1);
  EXPECT_EQ(board_cleared, 1);
  // Nothing of the start is in the record: no close decision.
  EXPECT_EQ(close_count(), 0u);
}

TEST_F(SessionTaskTest, EndDuringTheLaunchGivesUpLateOnlyForAWholeNumber) {
  struct Case {
    const char* env;
    bool delayed;
  };
  const Case cases[] = {{"2", true}, {"+2", true}, {"-2", false}, {"+", false}, {"", false}, {"2s", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    log.clear();
    give_up_env = c.env;
    launch.entered = false;
    launch.saw_cancel = false;
    launch.result.reset();
    auto handle = spawn();
    ASSERT_TRUE(eventually([&] { return launch.entered.load(); }));
    handle.commands.send(SessionEnd{true});
    ASSERT_TRUE(eventually([&] { return !log.with_message("the session ended while its app was starting").empty() ||
                                        !log.with_message("KESTROVAN_TEST_GIVE_UP_LATE_SECS: the start is given up this much later").empty(); }));
    if (c.delayed) {
      const auto warn = log.with_message("KESTROVAN_TEST_GIVE_UP_LATE_SECS: the start is given up this much later");
      ASSERT_EQ(warn.size(), 1u);
      EXPECT_EQ(warn[0].field("secs"), "2");
      advance(1900ms, 1900ms);
      std::this_thread::sleep_for(30ms);
      EXPECT_FALSE(launch.saw_cancel);
      advance(100ms, 100ms);
    }
    ASSERT_TRUE(eventually([&] { return handle.join.finished(); }));
    EXPECT_TRUE(launch.saw_cancel);
    EXPECT_EQ(log.with_message("the session ended while its app was starting").at(0).field("ending"), "true");
    // An End during the start: no reason, nothing to the hub.
    EXPECT_TRUE(ends_sent().empty());
  }
}

TEST_F(SessionTaskTest, EndReport) {
  struct Case {
    NegotiationOutcome outcome;
    const char* reason;
    const char* ending;
    std::optional<std::string> sent;
    bool parked;  // Wait (parked) or CloseNow
  };
  const Case cases[] = {
      {NegotiationEnded{false}, "ended by server", "false", std::nullopt, false},
      {NegotiationEnded{true}, "ended by server", "true", std::nullopt, true},
      {NegotiationReason{"app closed"}, "app closed", "true", "app closed", true},
      {NegotiationError{Error("connection refused").with_context("cannot reach the TURN server")},
       "streamer error: cannot reach the TURN server: connection refused", "true",
       "streamer error: cannot reach the TURN server: connection refused", true},
  };
  uint8_t n = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    log.clear();
    negotiation = c.outcome;
    launch.entered = false;
    launch.result.reset();
    const size_t closes_before = close_count();
    fake.add_window(kWindow + n, kPid + n, kCreated + 10);
    auto handle = spawn(kApp + n, std::nullopt, n);
    launch.answer(apps::LaunchWindow{launch_of(kPid + n, kCreated + 10), kWindow + n});
    ASSERT_TRUE(eventually([&] { return handle.join.finished(); }));
    const auto ended = log.with_message("session ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].field("reason"), c.reason);
    EXPECT_EQ(ended[0].field("ending"), c.ending);
    const auto ends = ends_sent();
    if (c.sent) {
      ASSERT_EQ(ends.size(), 1u);
      EXPECT_EQ(ends[0].reason, *c.sent);
    } else {
      EXPECT_TRUE(ends.empty());
    }
    const auto parked = manager->pending_tickets();
    EXPECT_EQ(parked.count(kWindow + n), c.parked ? 1u : 0u);
    EXPECT_EQ(close_count(), closes_before + (c.parked ? 0 : 1));
    EXPECT_EQ(log.count("the connection was lost: the app stays open for 60s in case the viewer comes back",
                        Level::Info),
              c.parked ? 1u : 0u);
    ++n;
  }
}

TEST_F(SessionTaskTest, ReconnectWait) {
  negotiation = NegotiationEnded{true};
  fake.add_window(kWindow, kPid, kCreated);
  auto first = spawn(kApp, std::nullopt, 1);
  launch.answer(apps::LaunchWindow{launch_of(kPid, kCreated), kWindow});
  ASSERT_TRUE(eventually([&] { return first.join.finished(); }));
  ASSERT_EQ(manager->pending_tickets().count(kWindow), 1u);
  EXPECT_EQ(manager->cleanups_in_flight(), 0u);  // not raised while the wait sleeps

  // The viewer is back within the wait: the record is adopted and nothing closes.
  launch.entered = false;
  launch.result.reset();
  negotiation = NegotiationEnded{false};
  advance(30000ms, 1000ms);
  auto second = spawn(kApp, first.join, 2);
  launch.answer(apps::LaunchWindow{launch_of(kPid, kCreated), kWindow});
  ASSERT_TRUE(eventually([&] { return second.join.finished(); }));
  EXPECT_EQ(log.with_message("a viewer is back within the wait; the app stays open").size(), 1u);
  // The second session ended for good: its close carries the adopted launch, once.
  ASSERT_TRUE(eventually([&] { return close_count() == 1; }));
  EXPECT_EQ(close_at(0).prefix, "");
  ASSERT_TRUE(close_at(0).record.main_launch);
  EXPECT_TRUE(close_at(0).record.launches.empty());
  // The first wait runs out and finds nothing.
  advance(31000ms, 1000ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(close_count(), 1u);
}

TEST_F(SessionTaskTest, NobodyComesBackWithinTheWait) {
  negotiation = NegotiationEnded{true};
  fake.add_window(kWindow, kPid, kCreated);
  auto first = spawn(kApp, std::nullopt, 1);
  launch.answer(apps::LaunchWindow{launch_of(kPid, kCreated), kWindow});
  ASSERT_TRUE(eventually([&] { return first.join.finished(); }));
  advance(59000ms, 1000ms);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(close_count(), 0u);
  advance(1000ms);
  ASSERT_TRUE(eventually([&] { return close_count() == 1; }));
  EXPECT_EQ(close_at(0).prefix, "nobody came back; ");
  EXPECT_TRUE(eventually([&] { return manager->cleanups_in_flight() == 0; }));
}

TEST_F(SessionTaskTest, ALaterParkMakesTheOlderTicketFindNothing) {
  negotiation = NegotiationEnded{true};
  fake.add_window(kWindow, kPid, kCreated);
  auto first = spawn(kApp, std::nullopt, 1);
  launch.answer(apps::LaunchWindow{launch_of(kPid, kCreated), kWindow});
  ASSERT_TRUE(eventually([&] { return first.join.finished(); }));
  const uint64_t older = manager->pending_tickets().at(kWindow);
  advance(20000ms, 1000ms);
  // Another session of the same window parks anew (it streamed it as attached).
  auto second = spawn(kWindow, first.join, 2);
  ASSERT_TRUE(eventually([&] { return second.join.finished(); }));
  const uint64_t newer = manager->pending_tickets().at(kWindow);
  EXPECT_GT(newer, older);
  advance(41000ms, 1000ms);  // the first wait is over
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(close_count(), 0u);
  advance(20000ms, 1000ms);  // the second one too
  ASSERT_TRUE(eventually([&] { return close_count() == 1; }));
  EXPECT_EQ(close_at(0).prefix, "nobody came back; ");
}

TEST_F(SessionTaskTest, ViewerGoneForGoodClosesWhatIsStillParked) {
  // A streams the window; meanwhile B streams it too and parks what it started when its
  // connection goes; then A's viewer leaves for good: B's parked record is closed with A's.
  fake.add_window(kWindow, kPid, kCreated);
  hold_first = true;
  negotiation = NegotiationEnded{false};
  auto a = spawn(kApp, std::nullopt, 1);
  launch.answer(apps::LaunchWindow{launch_of(kPid, kCreated), kWindow});
  ASSERT_TRUE(eventually([&] { return !log.with_message("session starting").empty(); }));
  ASSERT_TRUE(eventually([&] { return manager->map_values().size() == 1; }));
  {
    std::lock_guard lock(launch.mutex);
    launch.result = apps::LaunchWindow{launch_of(kPid + 1, kCreated + 1), kWindow};
  }
  negotiation = NegotiationEnded{true};
  auto b = spawn(kApp, std::nullopt, 2);
  ASSERT_TRUE(eventually([&] { return b.join.finished(); }));
  ASSERT_EQ(manager->pending_tickets().count(kWindow), 1u);
  negotiation = NegotiationEnded{false};
  hold_first = false;
  ASSERT_TRUE(eventually([&] { return a.join.finished(); }));
  ASSERT_TRUE(eventually([&] { return close_count() == 1; }));
  EXPECT_TRUE(manager->pending_tickets().empty());
  const auto job = close_at(0);
  ASSERT_TRUE(job.record.main_launch);
  EXPECT_EQ(job.record.main_launch->root.pid, kPid + 1);  // the merged record's main launch
  ASSERT_EQ(job.record.launches.size(), 1u);
  EXPECT_EQ(job.record.launches[0].root.pid, kPid);
  // The older wait finds nothing later.
  advance(61000ms, 1000ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(close_count(), 1u);
}

TEST_F(SessionTaskTest, GameCheckForgetsAtWholeSecondsOf120) {
  for (const auto& [secs, forgets] : {std::pair{119, false}, std::pair{120, true}}) {
    SCOPED_TRACE(secs);
    forgotten.clear();
    log.clear();
    game_noted = std::chrono::seconds(secs);
    negotiation = NegotiationEnded{false};
    launch.entered = false;
    launch.result.reset();
    auto handle = spawn(kWindow, std::nullopt, static_cast<uint8_t>(secs));
    ASSERT_TRUE(eventually([&] { return handle.join.finished(); }));
    EXPECT_EQ(forgotten.size(), forgets ? 1u : 0u);
    EXPECT_EQ(log.with_message("C:\\Games\\Acme.exe did not go full screen in 120s: no longer taken for a game").size(),
              forgets ? 1u : 0u);
  }
}

TEST_F(SessionTaskTest, StartWatchHandsOverOnlyAfterTenSeconds) {
  struct Case {
    const char* name;
    std::chrono::milliseconds fail_at;
    std::vector<WindowId> hidden;
    bool late_logged;
  };
  // A launcher's splash at 1 s, its real window at 12 s (after the last mark).
  const Case cases[] = {
      {"splash at 1 s, window at 12 s, fails at 15 s", 15000ms, {0x100}, true},
      {"fails at 10.5 s: the watch list counts", 10500ms, {0x100}, false},
      {"fails at 8 s: no watch list", 8000ms, {0x100, 0x200}, false},
  };
  uint8_t n = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    {
      std::lock_guard lock(fake.mutex);
      fake.processes.clear();
      fake.windows.clear();
      fake.hidden.clear();
      fake.started_pids = {kPid};
    }
    launch.entered = false;
    launch.result.reset();
    auto handle = spawn(kApp, std::nullopt, n++);
    ASSERT_TRUE(eventually([&] { return launch.entered.load(); }));
    const auto jump = [&](std::chrono::milliseconds d) {
      advance(d, d);
      std::this_thread::sleep_for(150ms);
    };
    jump(1000ms);
    fake.add_window(0x100, kPid, kCreated);
    jump(1000ms);  // the 2 s mark
    jump(3000ms);  // 5 s
    if (c.fail_at < 10000ms) {
      jump(c.fail_at - 5000ms);
      fake.add_window(0x200, kPid, kCreated);  // after the last mark it saw, before the failure
    } else {
      jump(5000ms);  // 10 s, the last mark
      if (c.fail_at >= 12000ms) {
        jump(2000ms);
        fake.add_window(0x200, kPid, kCreated);
        jump(c.fail_at - 12000ms);
      } else {
        jump(c.fail_at - 10000ms);
      }
    }
    launch.answer(apps::NoWindow{"Acme", 30, launch_of(kPid, kCreated)});
    ASSERT_TRUE(eventually([&] { return handle.join.finished(); }));
    EXPECT_EQ(fake.hidden_now(), c.hidden);
    const auto late = log.with_message("left as they are: they came up later than a start's launcher would");
    EXPECT_EQ(late.size(), c.late_logged ? 1u : 0u);
    if (c.late_logged) {
      EXPECT_NE(late[0].field("windows").find("0x200 Acme.exe ("), std::string::npos);
    }
    // The failure carried the created process's launch: it is decided on (kept for a retry).
    EXPECT_EQ(manager->pending_tickets().count(kApp), 1u);
    (void)apps::apps_launch_retry(*manager, kApp);
  }
}

TEST(NoteWindowProcess, StartSetsAndTheEmptySnapshot) {
  struct Case {
    const char* name;
    std::set<ProcKey> start;
    uint32_t pid;
    uint64_t created;
    bool noted;
  };
  constexpr uint64_t kStart = 1000;
  const Case cases[] = {
      {"same pid and creation time: ran before", {{7, 500}}, 7, 500, false},
      {"same pid, another creation time: noted", {{7, 500}}, 7, 1500, true},
      {"creation time unknown in the start set", {{7, 0}}, 7, 1500, false},
      {"another pid", {{7, 500}}, 8, 1500, true},
      {"no snapshot, started after the session", {}, 7, 1500, true},
      {"no snapshot, started at the session's start", {}, 7, kStart, true},
      {"no snapshot, started before the session", {}, 7, 999, false},
      {"no snapshot, creation time unreadable", {}, 7, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionAppRecord record;
    record.start_processes = c.start;
    EXPECT_EQ(note_window_process(record, c.pid, c.created, "C:\\Apps\\ACME.exe", kStart), c.noted);
    EXPECT_EQ(record.processes.size(), c.noted ? 1u : 0u);
    if (c.noted) {
      EXPECT_EQ(record.exe_names, std::vector<std::string>{"ACME.exe"});
      // Noting it again adds nothing; a name differing only in case is the same name.
      EXPECT_TRUE(note_window_process(record, c.pid, c.created, "c:/apps/acme.EXE", kStart));
      EXPECT_EQ(record.processes.size(), 1u);
      EXPECT_EQ(record.exe_names.size(), 1u);
    }
  }
}

TEST(MergeAppRecord, LaunchesByRootAndTheMainLaunch) {
  SessionAppRecord record;
  set_main_launch(record, launch_of(1, 10));
  SessionAppRecord other;
  other.launches = {launch_of(1, 10), launch_of(2, 20)};
  other.main_launch = launch_of(3, 30);
  other.processes = {{5, 50}};
  other.exe_names = {"acme.exe"};
  other.shown_windows = {0x10};
  record.exe_names = {"ACME.EXE"};
  merge_app_record(record, other);
  merge_app_record(record, other);
  ASSERT_TRUE(record.main_launch);
  EXPECT_EQ(record.main_launch->root.pid, 3u);
  std::vector<uint32_t> roots;
  for (const auto& l : record.launches)
    roots.push_back(l.root.pid);
  EXPECT_EQ(roots, (std::vector<uint32_t>{2, 1}));
  EXPECT_EQ(record.processes.size(), 1u);
  EXPECT_EQ(record.exe_names, std::vector<std::string>{"ACME.EXE"});
  EXPECT_EQ(record.shown_windows.size(), 1u);
}

TEST(ReplacementLimits, RunningAndGoneLimits) {
  struct Case {
    std::chrono::milliseconds timeout;
    bool earlier;
    std::chrono::milliseconds gone, running;
  };
  const Case cases[] = {
      {30000ms, false, 5000ms, 60000ms},
      {59500ms, true, 1000ms, 60000ms},
      {90500ms, false, 5000ms, 90500ms},
  };
  for (const auto& c : cases) {
    const auto l = apps::replacement_limits(c.timeout, c.earlier);
    EXPECT_EQ(l.gone, c.gone);
    EXPECT_EQ(l.running, c.running);
  }
}

TEST(GiveUpLateSecs, WholeNumbersOnly) {
  EXPECT_EQ(give_up_late_secs("2"), 2u);
  EXPECT_EQ(give_up_late_secs("+15"), 15u);
  EXPECT_EQ(give_up_late_secs("-2"), std::nullopt);
  EXPECT_EQ(give_up_late_secs("+"), std::nullopt);
  EXPECT_EQ(give_up_late_secs(""), std::nullopt);
  EXPECT_EQ(give_up_late_secs(" 2"), std::nullopt);
  EXPECT_EQ(give_up_late_secs("99999999999999999999999"), std::nullopt);
  EXPECT_EQ(give_up_late_secs(nullptr), std::nullopt);
}

}  // namespace
}  // namespace kestrovan::session
