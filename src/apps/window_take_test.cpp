// The take of the app's window before streaming: vanishing windows and their replacements, the
// control's refusals, the hub's End during the wait; the hand-over judgement and the snapshot.
#include "apps/window_take.h"

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <stdexcept>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "base/testing/recorded_log_test_support.h"
#include "runtime/blocking.h"

namespace kestrovan::apps {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <class T>
T run(asio::io_context& io, asio::awaitable<T> a) {
  auto f = asio::co_spawn(io, std::move(a), asio::use_future);
  io.run();
  io.restart();
  return f.get();
}

const protocol::Uuid kSession{};

WindowFollow follow_of(WindowId window) {
  WindowFollow f;
  f.window = window;
  return f;
}

TEST(AppHandoverPossible, OnlyTheSessionsOwnRecentIdleWindow) {
  struct Case {
    const char* name;
    HandoverFacts facts;
    bool expected;
  };
  const Case cases[] = {
      {"own window, no input time", {7, 7, 10s, std::nullopt}, true},
      {"own window, input long ago", {7, 7, 10s, 6s}, true},
      {"own window, input just now", {7, 7, 10s, 5s}, false},
      {"another process's window", {7, 8, 10s, std::nullopt}, false},
      {"nothing launched", {std::nullopt, 7, 10s, std::nullopt}, false},
      {"window process unknown", {7, std::nullopt, 10s, std::nullopt}, false},
      {"session two minutes old", {7, 7, 120s, std::nullopt}, false},
  };
  for (const auto& c : cases) {
    RecordedLog log;
    EXPECT_EQ(app_handover_possible(kSession, c.facts), c.expected) << c.name;
    const auto lines = log.with_message("may the app have handed over, if it ends now");
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].level, log::Level::Info);
    EXPECT_EQ(lines[0].field("handoff"), c.expected ? "true" : "false") << c.name;
  }
}

// A machine of four windows of four processes; the window 0x10 is process 100's.
FollowMachine four_window_machine() {
  FollowMachine m;
  const std::vector<WindowId> windows{0x10, 0x20, 0x30, 0x40};
  m.list_processes = [] {
    return std::vector<platform::ProcessEntry>{
        {"App.exe", 11, 100, 1}, {"B.exe", 22, 200, 1}, {"C.exe", 33, 300, 1}, {"D.exe", 44, 400, 1}};
  };
  m.parent_pairs = [] { return std::vector<platform::ParentPair>{}; };
  m.top_level_windows = [windows] { return windows; };
  m.list_open_windows = [windows] {
    std::vector<protocol::AppInfo> out;
    for (WindowId w : windows)
      out.push_back({.id = w, .title = "w", .exe = "App.exe"});
    return out;
  };
  m.window_process = [](WindowId w) { return std::optional<uint32_t>(static_cast<uint32_t>(w >> 4) * 100); };
  m.image_path = [](uint32_t pid) { return std::optional<std::string>("C:\\" + std::to_string(pid) + ".exe"); };
  m.frame = [](WindowId) { return std::optional<platform::Rect>(); };
  m.self = [] { return uint32_t{1}; };
  m.app_for_window = [](const protocol::AppInfo&) { return std::optional<state::AppSpec>{}; };
  m.configured_apps = [] { return std::vector<state::AppSpec>{}; };
  return m;
}

TEST(AppWindowsSnapshot, TheWindowsProcessThenTheLaunchedOneThenTheRecords) {
  auto machine = four_window_machine();
  const std::vector<ProcKey> record_processes = {{300, 33}, {100, 11}};
  const auto s = app_windows_snapshot(machine, kSession, std::nullopt, record_processes, 0x10,
                                      ProcKey{200, 22}, 5);
  EXPECT_EQ(s.window, 0x10u);
  EXPECT_EQ(s.pid, std::optional<uint32_t>(100));
  EXPECT_EQ(s.processes, (std::vector<FollowProcess>{{11, 100}, {22, 200}, {33, 300}}));
  EXPECT_EQ(s.open_at_start.size(), 4u);
  EXPECT_EQ(s.session_start, 5u);

  // A machine that cannot be read leaves the window alone.
  machine.top_level_windows = []() -> std::vector<WindowId> {
    throw std::runtime_error("no window list");
  };
  const auto alone = app_windows_snapshot(machine, kSession, std::nullopt, record_processes, 0x10,
                                          std::nullopt, 5);
  EXPECT_EQ(alone.window, 0x10u);
  EXPECT_FALSE(alone.pid);
  EXPECT_TRUE(alone.processes.empty());
  EXPECT_TRUE(alone.open_at_start.empty());
}

Err<WindowControlError> refused(WindowControlError::Kind kind, const char* text) {
  return Err<WindowControlError>{WindowControlError{kind, Error(text)}};
}

// A scripted machine: windows that exist, what the control's start gives for each, and the
// replacement each gone window gets.
struct TakeScript {
  std::set<WindowId> existing;
  std::map<WindowId, WindowControlError::Kind> refusals;        // of existing windows
  std::map<WindowId, std::optional<WindowId>> replacement;      // none: nothing replaces it
  bool replacement_never_comes = false;
  // The hub's End arrives during the first wait (with may_return false); otherwise none comes.
  bool end_during_wait = false;
  std::vector<WindowId> spawned;
  std::vector<std::pair<WindowId, bool>> watched;
  std::vector<std::pair<WindowId, WindowId>> replaced;
  std::shared_ptr<std::atomic<bool>> last_stop;

  WindowTakeOps ops() {
    WindowTakeOps o;
    o.spawn_control = [this](WindowId w) -> Result<WindowControl, WindowControlError> {
      spawned.push_back(w);
      if (!existing.contains(w))
        return refused(WindowControlError::Kind::Failed, "window does not exist");
      if (auto r = refusals.find(w); r != refusals.end())
        return refused(r->second, "refused");
      return WindowControl{};
    };
    o.window_exists = [this](WindowId w) { return existing.contains(w); };
    o.snapshot = [](WindowId w) {
      WindowFollow f;
      f.window = w;
      f.pid = 1;
      f.processes = {{0, 1}};
      return f;
    };
    o.handover_possible = [](const WindowFollow&) { return true; };
    o.watch_replacement = [this](const WindowFollow& followed, bool handover) {
      const WindowId gone = followed.window;
      watched.emplace_back(gone, handover);
      ReplacementWatch watch;
      watch.stop = std::make_shared<std::atomic<bool>>(false);
      last_stop = watch.stop;
      std::optional<ReplacementCandidate> found;
      if (auto r = replacement.find(gone); r != replacement.end() && r->second) {
        ReplacementCandidate c;
        c.info.id = *r->second;
        c.info.exe = "App.exe";
        found = c;
      }
      const bool hang = replacement_never_comes;
      watch.join = runtime::start_blocking_job([found, hang, stop = watch.stop] {
        while (hang && !stop->load())
          std::this_thread::sleep_for(1ms);
        return found;
      });
      return watch;
    };
    o.replaced = [this](WindowId old, const ReplacementCandidate& c) {
      replaced.emplace_back(old, c.info.id);
    };
    o.wait_for_end = [this]() -> asio::awaitable<bool> {
      if (end_during_wait)
        co_return false;
      asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(24));
      co_await never.async_wait(asio::use_awaitable);
      co_return true;
    };
    return o;
  }
};

TEST(TakeAppWindow, SevenVanishingWindowsInARowAreAClosedApp) {
  TakeScript script;
  for (WindowId w = 1; w < 10; ++w)
    script.replacement[w] = w + 1;  // every window is replaced by one that goes in turn
  RecordedLog log;
  asio::io_context io;
  auto ops = script.ops();
  auto outcome = run(io, take_app_window(kSession, follow_of(1), ops));
  auto* end = std::get_if<TakeEnd>(&outcome);
  ASSERT_TRUE(end);
  auto* reason = std::get_if<TakeEndReason>(end);
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->text, "app closed");
  EXPECT_EQ(script.spawned, (std::vector<WindowId>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(script.watched.size(), 6u);
  EXPECT_TRUE(script.watched[0].second);  // the hand-over flag goes to the watch
  EXPECT_EQ(script.replaced.size(), 6u);
  EXPECT_EQ(log.count("7 windows in a row went before they could be taken: the app is taken for "
                      "closed",
                      log::Level::Info),
            1u);
  EXPECT_EQ(log.count("the app's window was replaced before streaming began: 0x1 \u2192 0x2, exe "
                      "App.exe",
                      log::Level::Info),
            1u);
}

TEST(TakeAppWindow, AReplacedSplashGivesTheMainWindow) {
  TakeScript script;
  script.existing = {0x200};
  script.replacement[0x100] = 0x200;
  asio::io_context io;
  auto ops = script.ops();
  auto outcome = run(io, take_app_window(kSession, follow_of(0x100), ops));
  auto* taken = std::get_if<WindowTaken>(&outcome);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->follow.window, 0x200u);  // a new record for the new window
  EXPECT_EQ(script.spawned, (std::vector<WindowId>{0x100, 0x200}));
  EXPECT_EQ(script.replaced, (std::vector<std::pair<WindowId, WindowId>>{{0x100, 0x200}}));
}

TEST(TakeAppWindow, NoReplacementIsAClosedApp) {
  TakeScript script;
  script.replacement[0x100] = std::nullopt;
  RecordedLog log;
  asio::io_context io;
  auto ops = script.ops();
  auto outcome = run(io, take_app_window(kSession, follow_of(0x100), ops));
  auto* reason = std::get_if<TakeEndReason>(&std::get<TakeEnd>(outcome));
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->text, "app closed");
  EXPECT_EQ(log.count("no window replaced it; the app closed", log::Level::Info), 1u);
}

TEST(TakeAppWindow, TheHubsEndDuringTheWaitStopsTheWatch) {
  TakeScript script;
  script.replacement_never_comes = true;
  script.end_during_wait = true;
  RecordedLog log;
  asio::io_context io;
  auto ops = script.ops();
  auto outcome = run(io, take_app_window(kSession, follow_of(0x100), ops));
  auto* ended = std::get_if<TakeEndedByHub>(&std::get<TakeEnd>(outcome));
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->may_return);
  ASSERT_TRUE(script.last_stop);
  EXPECT_TRUE(script.last_stop->load());
  const auto lines = log.with_message("the session ended while it waited for the app's window");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("ending"), "false");
}

TEST(TakeAppWindow, RefusalsOfAWindowThatStillExists) {
  using Kind = WindowControlError::Kind;
  struct Case {
    Kind kind;
    std::optional<std::string> reason;  // none: an error
  };
  const Case cases[] = {
      {Kind::PcLocked, "pc locked"},
      {Kind::AppOnOtherDesktop, "app on another virtual desktop"},
      {Kind::Failed, std::nullopt},
  };
  for (const auto& c : cases) {
    TakeScript script;
    script.existing = {0x100};
    script.refusals[0x100] = c.kind;
    RecordedLog log;
    asio::io_context io;
    auto ops = script.ops();
    auto outcome = run(io, take_app_window(kSession, follow_of(0x100), ops));
    const auto& end = std::get<TakeEnd>(outcome);
    EXPECT_TRUE(script.watched.empty());
    if (c.reason) {
      auto* reason = std::get_if<TakeEndReason>(&end);
      ASSERT_TRUE(reason);
      EXPECT_EQ(reason->text, *c.reason);
      EXPECT_EQ(log.count("taking control of the window: refused", log::Level::Warn), 1u);
    } else {
      auto* error = std::get_if<TakeEndError>(&end);
      ASSERT_TRUE(error);
      EXPECT_EQ(error->error.joined(), "taking control of the window: refused");
    }
  }
}

}  // namespace
}  // namespace kestrovan::apps
