// Following the app's window: the rules that pick a launched or replacing window, and the
// following itself on the simulated machine (a launcher's game, the way back to the launcher,
// the app closing, windows that vanish before they are taken).
#include "apps/window_follow.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "apps/window_list.h"
#include "base/testing/eventually_test_support.h"
#include "base/testing/recorded_log_test_support.h"
#include "core/process_snapshot.h"
#include "platform/services.h"
#include "platform/sim/testing/testing.h"
#include "runtime/blocking.h"

namespace kestrovan::apps {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::Rect;
using platform::sim::TestMachine;

constexpr uint64_t kStart = 1'000'000;

WindowFollow followed_app() {
  WindowFollow f;
  f.window = 0x100;
  f.pid = 10;
  f.exe = "C:\\Program Files\\Acme\\Launcher.exe";
  f.frame = Rect{0, 0, 1000, 1000};
  f.session_start = kStart;
  f.open_at_start = {{0x100, 10}, {0x50, 5}};
  f.processes = {{500, 10}, {400, 9}};
  return f;
}

CandidateFacts candidate() {
  CandidateFacts c;
  c.window = 0x200;
  c.pid = 20;
  c.exe = "C:\\Games\\Game.exe";
  c.created = kStart + 10;
  c.frame = Rect{0, 0, 1000, 950};  // 95 % of the followed frame
  c.ancestors = {{10, 500}};
  return c;
}

TEST(WindowCandidateCheck, FollowsWhatTheAppLaunchedAndNothingElse) {
  struct Case {
    const char* what;
    std::function<void(CandidateFacts&)> change;
    std::optional<std::chrono::nanoseconds> input_age;
    CandidateLink want;
  };
  const std::vector<Case> cases = {
      {"a child covering 95 %", [](CandidateFacts&) {}, std::nullopt, CandidateLink::Child},
      {"the same process", [](CandidateFacts& c) { c.pid = 10; }, std::nullopt, CandidateLink::No},
      {"unknown process", [](CandidateFacts& c) { c.pid.reset(); }, std::nullopt, CandidateLink::No},
      {"open at the start, even in front",
       [](CandidateFacts& c) {
         c.window = 0x50;
         c.foreground = true;
       },
       std::nullopt, CandidateLink::No},
      {"the followed window itself", [](CandidateFacts& c) { c.window = 0x100; }, std::nullopt,
       CandidateLink::No},
      {"a tool or console window", [](CandidateFacts& c) { c.tool_or_console = true; }, 1s,
       CandidateLink::No},
      {"no program path", [](CandidateFacts& c) { c.exe.clear(); }, std::nullopt,
       CandidateLink::No},
      {"a grandchild through one of the app's processes",
       [](CandidateFacts& c) { c.ancestors = {{30, 7}, {9, 400}}; }, std::nullopt,
       CandidateLink::Launched},
      {"an app process's pid reused by another process",
       [](CandidateFacts& c) { c.ancestors = {{30, 7}, {9, 401}}; }, std::nullopt,
       CandidateLink::No},
      {"launched, but before the session",
       [](CandidateFacts& c) {
         c.ancestors = {{9, 400}};
         c.created = kStart - 1;
       },
       std::nullopt, CandidateLink::No},
      {"a child only half over it, above, started during the session",
       [](CandidateFacts& c) {
         c.frame = Rect{0, 0, 500, 1000};
         c.above = true;
       },
       std::nullopt, CandidateLink::Child},
      {"a child half over it, below", [](CandidateFacts& c) { c.frame = Rect{0, 0, 500, 1000}; },
       std::nullopt, CandidateLink::No},
      {"a child elsewhere, in front",
       [](CandidateFacts& c) {
         c.frame = Rect{2000, 0, 2500, 500};
         c.foreground = true;
       },
       std::nullopt, CandidateLink::Child},
      {"the fifth ancestor does not count",
       [](CandidateFacts& c) { c.ancestors = {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {10, 500}}; },
       std::nullopt, CandidateLink::No},
      {"an unrelated window covering it 10 s after the last input",
       [](CandidateFacts& c) {
         c.ancestors = {{1, 1}};
         c.above = true;
       },
       10s, CandidateLink::Covering},
      {"the same 11 s after the last input",
       [](CandidateFacts& c) {
         c.ancestors = {{1, 1}};
         c.above = true;
       },
       11s, CandidateLink::No},
      {"covering but below it",
       [](CandidateFacts& c) { c.ancestors = {{1, 1}}; }, 1s, CandidateLink::No},
      {"unrelated, in front, small",
       [](CandidateFacts& c) {
         c.ancestors = {{1, 1}};
         c.foreground = true;
         c.frame = Rect{0, 0, 100, 100};
       },
       1s, CandidateLink::No},
      {"without a frame", [](CandidateFacts& c) { c.frame.reset(); }, std::nullopt,
       CandidateLink::No},
  };
  const auto follow = followed_app();
  for (const auto& c : cases) {
    auto facts = candidate();
    c.change(facts);
    EXPECT_EQ(window_candidate_check(follow, facts, c.input_age), c.want) << c.what;
  }
  // A followed window whose process is unknown follows nothing.
  auto unknown = followed_app();
  unknown.pid.reset();
  EXPECT_EQ(window_candidate_check(unknown, candidate(), std::nullopt), CandidateLink::No);
}

TEST(MatchReplacementWindow, PrefersTheCloserRelationAndHonoursTheExclusions) {
  state::AppSpec own{.name = "Acme", .command = "C:\\Program Files\\Acme\\Launcher.exe"};
  own.match_exe = "Launcher.exe";
  state::AppSpec other{.name = "Other", .command = "C:\\Other\\Other.exe"};
  other.match_title = "Shared";
  auto follow = followed_app();
  follow.app = own;
  follow.apps = {own, other};

  auto window = [](uint64_t id, std::optional<uint32_t> pid, std::string exe, std::string title) {
    ReplacementFacts f;
    f.info.id = id;
    f.info.exe = std::move(exe);
    f.info.title = std::move(title);
    f.pid = pid;
    return f;
  };
  struct Case {
    const char* what;
    ReplacementFacts facts;
    bool follow_excludes;
    ReplacementMatch want;
  };
  auto family = window(0x300, 31, "Game.exe", "Game");
  family.ancestors = {{9, 400}};
  auto reused = family;
  reused.ancestors = {{9, 999}};
  auto related = window(0x301, 32, "Launcher.exe", "Acme 2");
  related.program_relates = true;
  auto related_claimed_by_other = window(0x302, 33, "Launcher.exe", "Shared");
  related_claimed_by_other.program_relates = true;
  auto related_excluded = related;
  related_excluded.exclude_loose_matches = true;
  auto by_spec = window(0x303, 34, "Launcher.exe", "Acme 3");
  auto by_both_specs = window(0x304, 35, "Launcher.exe", "Shared");
  const std::vector<Case> cases = {
      {"the window that went", window(0x100, 10, "Launcher.exe", "Acme"), false,
       ReplacementMatch::No},
      {"open at the start", window(0x50, 5, "Launcher.exe", "Acme"), false, ReplacementMatch::No},
      {"same process", window(0x299, 10, "Launcher.exe", "Acme"), false,
       ReplacementMatch::SameProcess},
      {"family", family, false, ReplacementMatch::Family},
      {"family through a reused pid", reused, false, ReplacementMatch::No},
      {"same program", related, false, ReplacementMatch::SameProgram},
      {"same program, claimed by another app", related_claimed_by_other, false,
       ReplacementMatch::No},
      {"same program, the window excludes it", related_excluded, false, ReplacementMatch::No},
      {"same program, the record excludes it", related, true, ReplacementMatch::No},
      {"app spec", by_spec, false, ReplacementMatch::AppSpec},
      {"app spec, excluded", by_spec, true, ReplacementMatch::No},
      {"app spec that another app's spec takes too", by_both_specs, false, ReplacementMatch::No},
      {"family is kept under the exclusions", family, true, ReplacementMatch::Family},
      {"unrelated", window(0x305, 36, "Notepad.exe", "Notes"), false, ReplacementMatch::No},
  };
  for (const auto& c : cases) {
    auto f = follow;
    f.exclude_loose_matches = c.follow_excludes;
    EXPECT_EQ(match_replacement_window(f, c.facts), c.want) << c.what;
  }
  // The best kind wins; the first in list order among equals.
  auto second_family = family;
  second_family.info.id = 0x306;
  const std::vector<ReplacementFacts> listed = {by_spec, family, second_family, related};
  EXPECT_EQ(best_replacement_window(follow, listed), 1u);
  EXPECT_EQ(best_replacement_window(follow, {window(0x305, 36, "Notepad.exe", "Notes")}),
            std::nullopt);
}

// Runs the awaitable to its end on an executor of its own.
template <class T>
T run(boost::asio::awaitable<T> a) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
  io.run();
  return f.get();
}

std::optional<protocol::AppInfo> listed(const std::string& title) {
  for (auto& app : list_open_windows()) {
    if (app.title == title)
      return app;
  }
  return std::nullopt;
}

json window_step(const std::string& title, std::vector<int> frame) {
  return {{"window", {{"class", "AcmeMain"}, {"title", title}, {"frame", frame}}}};
}

FollowMachine sim_machine() {
  return system_follow_machine([](const protocol::AppInfo&) { return std::nullopt; },
                               [] { return std::vector<state::AppSpec>{}; },
                               [](const std::string&, const std::vector<std::string>&) {
                                 return std::optional<GameReason>{};
                               },
                               [](const std::string&) { return false; });
}

// The session's side of a switch, as a record of what was asked.
struct Seams {
  std::vector<std::string> calls;
  std::vector<WindowId> taken;
  std::function<std::optional<std::string>(WindowId)> take = [](WindowId) {
    return std::optional<std::string>{};
  };
  // What the next replacement watch finds.
  std::function<std::optional<ReplacementCandidate>()> found = [] {
    return std::optional<ReplacementCandidate>{};
  };
  int waits = 0;

  FollowSeams make() {
    FollowSeams s;
    s.wait_for_window_back = [this](const WindowFollow&, bool, auto) {
      ++waits;
      calls.push_back("wait");
      return ReplacementWatch{runtime::start_blocking_job([this] { return found(); }),
                              std::make_shared<std::atomic<bool>>(false)};
    };
    s.current_game = [] { return std::optional<GameOutcome>{}; };
    s.take_window = [this](WindowId w, const std::optional<GameOutcome>&, WindowEventSink) {
      taken.push_back(w);
      return take(w);
    };
    s.register_session = [this](WindowId w) { calls.push_back(fmt::format("register {:#x}", w)); };
    s.reset_picture_size = [] {};
    s.start_input_thread = [this](WindowId w) { calls.push_back(fmt::format("input {:#x}", w)); };
    s.restart_pipeline = [this](WindowId w) { calls.push_back(fmt::format("pipeline {:#x}", w)); };
    s.repoint_audio = [this](WindowId w, auto) { calls.push_back(fmt::format("audio {:#x}", w)); };
    s.resend_frame_size = [this] { calls.push_back("frame_size"); };
    s.send_app_closed = [this] { calls.push_back("app_closed"); };
    s.note_window_process = [this](uint32_t pid, uint64_t, const std::string&) {
      calls.push_back(fmt::format("note {}", pid));
      return true;
    };
    s.session_app_exe = [] { return std::optional<std::string>{}; };
    return s;
  }
};

// Ends what a launcher started when the test ends, whichever way it ends.
struct EndChildren {
  uint32_t parent = 0;
  ~EndChildren() {
    for (const auto& child : platform::processes().child_processes(parent)) {
      if (auto p = platform::processes().open(child.pid))
        (void)(*p)->terminate(1);
    }
  }
};

struct JoinBlocking {
  ~JoinBlocking() {
    EXPECT_TRUE(eventually([] { return runtime::blocking_jobs_running() == 0; }));
  }
};

// The following of an app's window on the simulated machine, with the session's side recorded.
struct WindowFollowOnTheSimulatedMachine : ::testing::Test {
  JoinBlocking joined;  // first: what the test started has ended before it looks
  TestMachine m;
  RecordedLog log;
  FollowMachine machine = sim_machine();
  const protocol::Uuid sid{};
  Seams seams;

  // Starts App.exe, which opens one window titled `title`.
  platform::sim::TestProcess start_app(const std::string& title) {
    const auto app = m.sim_app("Program Files/Acme/App.exe",
                               {{"steps", {window_step(title, {100, 100, 900, 700})}}});
    return m.spawn({app.path.string()});
  }
  // The record of the listed window titled `title`, made now.
  WindowFollow follow_listed(const std::string& title) {
    return make_window_follow(machine, sid, listed(title)->id, core::filetime_now());
  }
  // The capture target's work ends in a switch to another window, and the switch is made.
  void switch_when_found(WindowFollowing& following) {
    ASSERT_TRUE(eventually([&] { return following.capture_target_done(); }));
    EXPECT_EQ(run(following.take_capture_target()), std::nullopt);
    ASSERT_TRUE(following.switch_pending());
    EXPECT_EQ(run(following.run_switch()), std::nullopt);
  }
};

TEST_F(WindowFollowOnTheSimulatedMachine, FollowsTheLaunchersGameAndGoesBackWhenItCloses) {
  const auto game = m.sim_app("Program Files/Acme/Game.exe",
                              {{"steps", {window_step("Acme Game", {100, 100, 900, 670})}}});
  // The launcher waits long enough for the record to be made before its game opens, even on a
  // busy machine (the game must not be among the windows open at the start).
  const auto launcher = m.sim_app(
      "Program Files/Acme/Launcher.exe",
      {{"steps",
        {window_step("Acme Launcher", {100, 100, 900, 700}), {{"after", 5000}},
         {{"spawn", "\"" + game.windows_path + "\""}}}}});
  const uint64_t session_start = core::filetime_now();
  auto launcher_process = m.spawn({launcher.path.string()});
  EndChildren ending{launcher_process.pid()};
  ASSERT_TRUE(eventually([] { return listed("Acme Launcher").has_value(); }));
  const WindowId launcher_window = listed("Acme Launcher")->id;
  auto first = make_window_follow(machine, sid, launcher_window, session_start);
  ASSERT_EQ(first.pid, launcher_process.pid());
  ASSERT_TRUE(eventually([] { return listed("Acme Game").has_value(); }));
  const WindowId game_window = listed("Acme Game")->id;
  ASSERT_FALSE(first.open_at_start.contains(game_window)) << "the record came too late";

  WindowFollowing following(sid, first, machine, seams.make(), platform::clock());
  following.start_scan();
  ASSERT_TRUE(eventually([&] { return following.scan_done(); }));
  run(following.take_scan());
  ASSERT_TRUE(following.switch_pending());
  EXPECT_EQ(run(following.run_switch()), std::nullopt);
  EXPECT_EQ(following.followed().window, game_window);
  ASSERT_EQ(following.launcher_stack().size(), 1u);
  EXPECT_EQ(following.launcher_stack().back().window, launcher_window);
  const auto followed_line = log.with_message(fmt::format(
      "following a window the app launched: {:#x} \u2192 {:#x}, exe {}", launcher_window,
      game_window, game.windows_path));
  ASSERT_EQ(followed_line.size(), 1u);
  EXPECT_EQ(followed_line[0].field("link"), "child");
  EXPECT_EQ(log.with_message("it started during the session: it is closed when the session ends")
                .size(),
            1u);

  // The game closes; nothing replaces it, so the session goes back to the launcher.
  const auto game_pid = following.followed().pid;
  ASSERT_TRUE(game_pid);
  auto game_process = platform::processes().open(*game_pid);
  ASSERT_TRUE(game_process);
  ASSERT_TRUE((*game_process)->terminate(1));
  ASSERT_TRUE(eventually([] { return !listed("Acme Game").has_value(); }));
  following.event_sink()(0);
  EXPECT_TRUE(run(following.take_window_event()));
  ASSERT_TRUE(following.capture_target_pending());
  ASSERT_NO_FATAL_FAILURE(switch_when_found(following));
  EXPECT_EQ(following.followed().window, launcher_window);
  EXPECT_TRUE(following.launcher_stack().empty());
  EXPECT_EQ(log.with_message(fmt::format("the launched window closed: back to {:#x}", launcher_window))
                .size(),
            1u);
  EXPECT_EQ(seams.taken, (std::vector<WindowId>{game_window, launcher_window}));

  // The launcher closes too: the app has closed.
  launcher_process.kill();
  ASSERT_TRUE(eventually([] { return !listed("Acme Launcher").has_value(); }));
  following.event_sink()(0);
  EXPECT_TRUE(run(following.take_window_event()));
  ASSERT_TRUE(eventually([&] { return following.capture_target_done(); }));
  EXPECT_EQ(run(following.take_capture_target()), "app closed");
  EXPECT_EQ(seams.calls.back(), "app_closed");
  const auto closed = log.with_message("no window replaced it; the app closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].field("window"), fmt::format("{:#x}", launcher_window));
}

TEST_F(WindowFollowOnTheSimulatedMachine, TheAppClosingWithNoLauncherSendsAppClosedBeforeTheEnd) {
  auto process = start_app("Acme");
  ASSERT_TRUE(eventually([] { return listed("Acme").has_value(); }));
  auto first = follow_listed("Acme");
  WindowFollowing following(sid, first, machine, seams.make(), platform::clock());
  process.kill();
  ASSERT_TRUE(eventually([] { return !listed("Acme").has_value(); }));
  following.window_gone();
  following.window_gone();  // a second report while the wait runs starts nothing
  EXPECT_EQ(seams.waits, 1);
  ASSERT_TRUE(eventually([&] { return following.capture_target_done(); }));
  EXPECT_EQ(run(following.take_capture_target()), "app closed");
  EXPECT_EQ(seams.calls, (std::vector<std::string>{"wait", "app_closed"}));
  EXPECT_EQ(log.with_message("no window replaced it; the app closed").size(), 1u);
}

TEST_F(WindowFollowOnTheSimulatedMachine, SevenWindowsThatVanishInARowEndTheSession) {
  auto process = start_app("Acme");
  ASSERT_TRUE(eventually([] { return listed("Acme").has_value(); }));
  const WindowId w = listed("Acme")->id;
  auto first = follow_listed("Acme");
  m.window(w).close();

  // Every replacement the watch finds is a new window of the app that goes before it is taken.
  seams.found = [&m = m, pid = process.pid(), n = 0]() mutable {
    platform::sim::WindowSpec spec;
    spec.pid = pid;
    spec.title = fmt::format("Acme {}", ++n);
    const WindowId id = m.open_window(spec);
    ReplacementCandidate c;
    c.info = protocol::AppInfo{.id = id, .title = spec.title, .exe = "App.exe"};
    c.pid = pid;
    return std::optional<ReplacementCandidate>(c);
  };
  seams.take = [&m = m](WindowId id) -> std::optional<std::string> {
    m.window(id).close();
    return fmt::format("window {:#x} does not exist", id);
  };
  WindowFollowing following(sid, first, machine, seams.make(), platform::clock());
  following.window_gone();
  std::optional<std::string> end;
  for (int i = 0; i < 10 && !end; ++i) {
    ASSERT_TRUE(eventually([&] { return following.capture_target_done(); }));
    end = run(following.take_capture_target());
    ASSERT_FALSE(end);
    ASSERT_TRUE(following.switch_pending());
    end = run(following.run_switch());
    if (!end) {
      EXPECT_EQ(following.followed().window, w) << "back to the window that went";
      EXPECT_TRUE(following.capture_target_pending());
    }
  }
  EXPECT_EQ(end, "app closed");
  EXPECT_EQ(seams.taken.size(), 7u);
  EXPECT_EQ(following.failed_takes(), 7u);
  EXPECT_EQ(seams.calls.back(), "app_closed");
  EXPECT_EQ(log.with_message(fmt::format("the new window is gone as well: window {:#x} does not exist",
                                         seams.taken.back()))
                .size(),
            1u);
}

TEST_F(WindowFollowOnTheSimulatedMachine,
       AGameThatReplacedTheLauncherMakesBothGamesWhenItGoesFullScreen) {
  const auto game = m.sim_app("Program Files/Acme/Game.exe",
                              {{"steps", {window_step("Acme Game", {0, 0, 1920, 1080})}}});
  const auto launcher = m.sim_app(
      "Program Files/Acme/Launcher.exe",
      {{"steps",
        {window_step("Acme Launcher", {100, 100, 900, 700}), {{"after", 5000}},
         {{"spawn", "\"" + game.windows_path + "\""}}, {{"after", 500}}, {{"close", true}}}}});
  auto launcher_process = m.spawn({launcher.path.string()});
  EndChildren ending{launcher_process.pid()};
  ASSERT_TRUE(eventually([] { return listed("Acme Launcher").has_value(); }));
  std::vector<std::string> remembered;
  machine.remember_game = [&remembered](const std::string& exe) {
    const bool fresh = std::find(remembered.begin(), remembered.end(), exe) == remembered.end();
    remembered.push_back(exe);
    return fresh;
  };
  const WindowId launcher_window = listed("Acme Launcher")->id;
  auto first = follow_listed("Acme Launcher");
  ASSERT_TRUE(eventually([] { return listed("Acme Game").has_value(); }));
  const auto game_info = *listed("Acme Game");
  ASSERT_TRUE(eventually([] { return !listed("Acme Launcher").has_value(); }));

  seams.found = [game_info] {
    ReplacementCandidate c;
    c.info = game_info;
    return std::optional<ReplacementCandidate>(c);
  };
  auto seam_set = seams.make();
  seam_set.session_app_exe = [&] { return std::optional<std::string>(launcher.windows_path); };
  WindowFollowing following(sid, first, machine, std::move(seam_set), platform::clock());
  following.window_gone();
  ASSERT_NO_FATAL_FAILURE(switch_when_found(following));
  EXPECT_EQ(following.followed().window, game_info.id);
  EXPECT_TRUE(following.launcher_stack().empty());
  EXPECT_EQ(following.handover_list(), (std::vector<std::string>{launcher.windows_path}));
  EXPECT_EQ(log.with_message(fmt::format("the app's window was replaced: {:#x} \u2192 {:#x}, exe {}",
                                         launcher_window, game_info.id, game.windows_path))
                .size(),
            1u);
  EXPECT_EQ(seams.calls.back(), fmt::format("audio {:#x}", game_info.id));

  EXPECT_FALSE(run(following.take_window_event()));
  following.event_sink()(1);
  following.event_sink()(2);
  following.event_sink()(2);
  EXPECT_TRUE(run(following.take_window_event()));
  EXPECT_EQ(seams.calls.back(), "frame_size");
  EXPECT_TRUE(run(following.take_window_event()));
  EXPECT_TRUE(run(following.take_window_event()));
  EXPECT_EQ(remembered, (std::vector<std::string>{game.windows_path, launcher.windows_path,
                                                  game.windows_path, launcher.windows_path}));
  EXPECT_EQ(log.with_message(fmt::format(
                    "{} went full screen: from now on it is a game from its first window",
                    game.windows_path))
                .size(),
            1u);
  EXPECT_EQ(log.with_message(fmt::format("{} handed its window over to a game: from now on it is a "
                                         "game from its first window too",
                                         launcher.windows_path))
                .size(),
            1u);
}

TEST_F(WindowFollowOnTheSimulatedMachine,
       AnotherProgramMaximisedOverTheAppIsFollowedOnlySoonAfterInput) {
  const auto other = m.sim_app(
      "Program Files/Other/Other.exe",
      {{"steps",
        {{{"after", 1500}}, window_step("Other", {50, 50, 250, 250}), {{"maximize", true}},
         {{"front", true}}}}});
  auto app_process = start_app("Acme");
  ASSERT_TRUE(eventually([] { return listed("Acme").has_value(); }));
  auto first = follow_listed("Acme");
  auto other_process = m.spawn({other.path.string()});
  ASSERT_TRUE(eventually([] {
    auto w = listed("Other");
    return w && platform::desktop().foreground() == w->id &&
           platform::desktop().facts(w->id)->placement == platform::Placement::Maximized;
  }));
  const WindowId other_window = listed("Other")->id;
  auto find = window_scan(machine, sid, first, 10s);
  ASSERT_TRUE(find);
  EXPECT_EQ(find->candidate.window, other_window);
  EXPECT_EQ(find->link, CandidateLink::Covering);
  EXPECT_TRUE(find->candidate.foreground);
  EXPECT_FALSE(window_scan(machine, sid, first, 11s));
  EXPECT_FALSE(window_scan(machine, sid, first, std::nullopt));
}

TEST_F(WindowFollowOnTheSimulatedMachine,
       TheMainWindowReplacesTheSplashThroughTheReplacementWatch) {
  const auto app = m.sim_app(
      "Program Files/Acme/App.exe",
      {{"steps",
        {window_step("Acme Splash", {300, 300, 700, 500}), {{"after", 5000}}, {{"close", true}},
         {{"after", 300}}, window_step("Acme", {100, 100, 900, 700})}}});
  auto process = m.spawn({app.path.string()});
  ASSERT_TRUE(eventually([] { return listed("Acme Splash").has_value(); }));
  const WindowId splash = listed("Acme Splash")->id;
  auto first = follow_listed("Acme Splash");
  auto seam_set = seams.make();
  const ProcKey root{process.pid(), process.ref().start_time};
  seam_set.wait_for_window_back = [sid = sid, root](const WindowFollow& followed, bool launchers,
                                                    auto) {
    // The main window comes 300 ms after the splash closes; a loaded machine may take longer.
    return follow_replacement_watch(sid, followed, {root}, 10s, launchers, false);
  };
  WindowFollowing following(sid, first, machine, std::move(seam_set), platform::clock());
  ASSERT_TRUE(eventually([] { return !listed("Acme Splash").has_value(); }));
  following.window_gone();
  ASSERT_TRUE(eventually([&] { return following.capture_target_done(); }));
  EXPECT_EQ(run(following.take_capture_target()), std::nullopt);
  ASSERT_TRUE(following.switch_pending());
  // The hand-over (up to 3 s of waiting for the window control's thread) leaves the runtime's
  // thread free: a task of the same runtime runs while the take is under way.
  std::atomic<bool> runtime_went_on = false;
  seams.take = [&](WindowId) -> std::optional<std::string> {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!runtime_went_on && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
    if (!runtime_went_on)
      return "the runtime was held by the take";
    return std::nullopt;
  };
  boost::asio::io_context io;
  auto switched = boost::asio::co_spawn(io, following.run_switch(), boost::asio::use_future);
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        runtime_went_on = true;
        co_return;
      },
      boost::asio::detached);
  io.run();
  EXPECT_EQ(switched.get(), std::nullopt);
  const auto main_window = listed("Acme");
  ASSERT_TRUE(main_window);
  EXPECT_EQ(following.followed().window, main_window->id);
  EXPECT_EQ(seams.taken, (std::vector<WindowId>{main_window->id}));
  EXPECT_EQ(log.with_message(fmt::format("the app's window was replaced: {:#x} \u2192 {:#x}, exe {}",
                                         splash, main_window->id, app.windows_path))
                .size(),
            1u);
}

}  // namespace
}  // namespace kestrovan::apps
