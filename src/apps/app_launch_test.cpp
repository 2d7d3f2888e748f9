// The launch against the simulated machine with real child processes: kestrovan-sim-app copies
// that open their windows late, hand the start over to a child and exit, or never show one.
#include "apps/app_launch.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <thread>

#include "apps/app_matcher.h"
#include "apps/window_list.h"
#include "base/testing/eventually_test_support.h"
#include "base/testing/recorded_log_test_support.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/services.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::apps {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::sim::TestMachine;

json window_step(const std::string& title) {
  return {{"window", {{"class", "AcmeMain"}, {"title", title}, {"frame", {100, 100, 900, 700}}}}};
}

std::string quoted(const std::filesystem::path& p) {
  return "\"" + p.string() + "\"";
}

struct Fixture {
  std::shared_ptr<AppsManager> manager;
  uint64_t value = 0;
};

Fixture manager_for(state::AppSpec app) {
  state::AppsSettings settings;
  settings.list.push_back(app);
  Fixture f{std::make_shared<AppsManager>(settings, system_apps_manager_ops()), app_id(app.name)};
  return f;
}

// Ends what a launch left running.
void end_launch(const std::optional<Launch>& launch) {
  if (launch && launch->job)
    (void)launch->job->terminate(1);
}

std::vector<WindowId> window_ids_of(uint32_t pid) {
  std::vector<WindowId> out;
  for (const auto& w : list_open_windows()) {
    if (window_app_process_id(w.id) == pid)
      out.push_back(w.id);
  }
  return out;
}

int64_t field_number(const RecordedLine& line, std::string_view name) {
  return std::stoll(line.field(name));
}

// The recorded lines with their time since `from`, for a failure's message.
std::string timed_lines(const RecordedLog& log, std::chrono::steady_clock::time_point from) {
  std::string out;
  for (const auto& l : log.lines()) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(l.at - from).count();
    out += fmt::format("{:>7} ms  {}", ms, l.message);
    for (const auto& [name, value] : l.fields)
      out += fmt::format(" {}={}", name, value);
    out += "\n";
  }
  return out;
}

// A launcher that starts the real program out of its job and exits at 1 s; the program opens its
// window at 5 s. The hand-over is seen once the launcher has gone, and the window, from another
// process of the app's installation (neither in the started tree nor in the job), is taken its
// settle time after it showed. The wait runs on the manual clock, one round a step: the launcher's
// exit is then seen within the 5 s hand-over watch however slowly this machine starts processes,
// and the settle time is counted in the wait's own time. What the scripts' real-time waits give
// is checked on the real clock, as lower bounds.
TEST(AppLaunch, LauncherHandsOverToAProgramOfItsInstallation) {
  TestMachine m({.manual_clock = true});
  const auto real = m.sim_app("Program Files/Acme/Real.exe",
                              {{"steps", {{{"after", 4950}}, window_step("Acme")}}});
  const auto launcher = m.sim_app(
      "Program Files/Acme/App.exe",
      {{"steps",
        {{{"spawn", quoted(real.path)}, {"breakaway", true}}, {{"after", 1000}}, {{"exit", 0}}}}});
  auto f =
      manager_for({.name = "Acme", .command = launcher.path.string(), .launch_timeout_secs = 60});
  std::atomic<bool> ended{false};
  RecordedLog log;
  const std::string hand_over_text =
      "the program started ended soon, with no window of its own: it handed the start over (to a "
      "copy already running, a service, the shell); looking for a new window of the app's "
      "processes";
  const std::string candidate_text =
      "a new window of a process of the app's own, which this start did not begin: a candidate";
  const std::string taken_text =
      "taken as the app's: a new window of a process that is not the started program's "
      "descendant";
  const auto started = std::chrono::steady_clock::now();
  std::optional<LaunchResult> result;
  std::atomic<bool> returned{false};
  std::thread launching([&] {
    result = launch_app_for_session(*f.manager, f.value, ended);
    returned = true;
  });
  // Moves the clock a round whenever the wait sleeps; while the launcher still runs, not past
  // 2 s of the wait's time. The manual times at which the candidate and the taking are seen are
  // those of the rounds that logged them.
  // The clock never runs ahead of real time either: the scripts' own waits are real, and a wait
  // whose time ran on to its deadline before the window showed would take it unsettled.
  auto& clock = m.clock();
  std::optional<platform::SteadyTime> start_seen, candidate_seen, taken_seen;
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  auto last_advance = std::chrono::steady_clock::now();
  while (!returned && std::chrono::steady_clock::now() < give_up) {
    if (clock.sleepers() == 0 || std::chrono::steady_clock::now() - last_advance < 250ms) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    const auto now = clock.steady_now();
    const auto start = log.with_message("started App.exe");
    if (!start_seen && !start.empty())
      start_seen = now;
    if (!candidate_seen && !log.with_message(candidate_text).empty())
      candidate_seen = now;
    if (!taken_seen && !log.with_message(taken_text).empty())
      taken_seen = now;
    if (start_seen && now - *start_seen >= 2s && log.with_message(hand_over_text).empty()) {
      const auto pid = static_cast<uint32_t>(field_number(start[0], "pid"));
      const auto processes = platform::processes().list_processes();
      if (std::any_of(processes.begin(), processes.end(),
                      [&](const platform::ProcessEntry& e) { return e.pid == pid; })) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
    }
    clock.advance(250ms);
    last_advance = std::chrono::steady_clock::now();
    // The woken round leaves the sleepers before it looks again.
    while (clock.sleepers() != 0 && !returned && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(1ms);
  }
  ended = true;
  launching.join();
  ASSERT_TRUE(result);
  if (!taken_seen && !log.with_message(taken_text).empty())
    taken_seen = clock.steady_now();
  // A window, so before the launch's own time-out.
  auto* window = std::get_if<LaunchWindow>(&*result);
  ASSERT_NE(window, nullptr) << result->index() << "\n" << timed_lines(log, started);
  ASSERT_TRUE(window->launch);
  const auto& launch = *window->launch;
  end_launch(window->launch);

  const auto hand_over = log.with_message(hand_over_text);
  ASSERT_EQ(hand_over.size(), 1u) << timed_lines(log, started);
  // Not before the launcher's exit, which comes 1 s after it started, at the earliest; and within
  // the 5 s watch, or it would not be a hand-over.
  EXPECT_GE(hand_over[0].at - started, 1000ms);
  EXPECT_LT(field_number(hand_over[0], "after_ms"), 5000);
  const auto candidate = log.with_message(candidate_text);
  ASSERT_EQ(candidate.size(), 1u);
  // The hand-over line comes before the window's candidate line.
  const auto lines = log.lines();
  const auto index_of = [&](const RecordedLine& l) {
    return std::find_if(
               lines.begin(), lines.end(),
               [&](const RecordedLine& x) { return x.message == l.message && x.at == l.at; }) -
           lines.begin();
  };
  EXPECT_LT(index_of(hand_over[0]), index_of(candidate[0]));
  const auto taken = log.with_message(taken_text);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].field("exe"), "Real.exe");
  EXPECT_EQ(taken[0].field("why"), "its program is in the app's installation folder");
  // The window shows 4.95 s after its program started; it is taken after the 1.5 s settle time
  // of a framed window, in the wait's time.
  EXPECT_GE(candidate[0].at - started, 4950ms);
  ASSERT_TRUE(candidate_seen && taken_seen);
  EXPECT_GE(*taken_seen - *candidate_seen, 1500ms);
  // The launch is the launcher's, and its matcher holds the program that opened the window.
  EXPECT_EQ(launch.exe, "App.exe");
  ASSERT_TRUE(launch.matcher);
  EXPECT_TRUE(launch.job);
  const auto owner = window_app_process_id(window->window);
  ASSERT_TRUE(owner);
  EXPECT_NE(*owner, launch.root.pid);
  const auto identity = process_app_user_model_id(*owner);
  EXPECT_EQ(
      launch_relation_of_process(*launch.matcher, "Real.exe", identity.image_path, identity.aumid),
      LaunchRelation::InInstallFolder);
  EXPECT_EQ(apps::job_process_ids(launch.job.get()), std::vector<uint32_t>{});
  ::kill(static_cast<pid_t>(*owner), SIGKILL);
  EXPECT_EQ(f.manager->started_process_count(), 1u);
}

// The window is seen as it appears: its window events bring the wait's round forward, so on the
// manual clock, which no timed round can pass, the window is taken without the clock moving.
// Without window events (the hook cannot be set) the timed rounds still find it: the launch
// returns only once the clock passes a round. Settle times of zero leave only the rounds.
TEST(AppLaunch, WindowEventsBringTheRoundForwardAndTheRoundsStayTheFloor) {
  for (const bool events : {true, false}) {
    SCOPED_TRACE(events ? "window events" : "no window events");
    TestMachine m({.manual_clock = true});
    if (!events)
      m.fault({.point = "windowevents.subscribe", .error = 5});
    const auto app = m.sim_app("Program Files/Acme/Acme.exe",
                               {{"steps", {{{"after", 200}}, window_step("Acme")}}});
    auto f = manager_for({.name = "Acme", .command = app.path.string(), .launch_timeout_secs = 60});
    std::atomic<bool> ended{false};
    std::optional<LaunchResult> result;
    std::atomic<bool> returned{false};
    auto& clock = m.clock();
    const auto clock_start = clock.steady_now();
    const LaunchTimings no_settle{.settle = {0ms, 0ms, 0ms}};
    RecordedLog log;
    std::thread launching([&] {
      result = launch_app_for_session(*f.manager, f.value, ended, no_settle);
      returned = true;
    });
    const bool shown = eventually(
        [&] {
          const auto start = log.with_message("started Acme.exe");
          return !start.empty() &&
                 !window_ids_of(static_cast<uint32_t>(field_number(start[0], "pid"))).empty();
        },
        60s);
    if (events) {
      EXPECT_TRUE(eventually([&] { return returned.load(); }, 60s));
      EXPECT_EQ(clock.steady_now(), clock_start);
    } else {
      ASSERT_TRUE(shown);
      // Long enough for an event to have been acted on, had there been a hook.
      std::this_thread::sleep_for(300ms);
      EXPECT_FALSE(returned);
      ASSERT_TRUE(eventually([&] { return clock.sleepers() > 0; }, 60s));
      clock.advance(250ms);
      EXPECT_TRUE(eventually([&] { return returned.load(); }, 60s));
    }
    ended = true;
    // A wait that missed its window sleeps on the manual clock: rounds until it sees the end.
    for (int i = 0; !returned && i < 2000; ++i) {
      clock.advance(250ms);
      std::this_thread::sleep_for(5ms);
    }
    launching.join();
    ASSERT_TRUE(result);
    auto* window = std::get_if<LaunchWindow>(&*result);
    ASSERT_NE(window, nullptr) << result->index();
    EXPECT_EQ(log.with_message("window appeared").size(), 1u);
    end_launch(window->launch);
  }
}

TEST(AppLaunch, NoWindowStoppedAndNotFound) {
  TestMachine m;
  const auto silent = m.sim_app("Program Files/Quiet/Quiet.exe", {{"steps", json::array()}});
  {
    auto f =
        manager_for({.name = "Quiet", .command = silent.path.string(), .launch_timeout_secs = 1});
    std::atomic<bool> ended{false};
    auto result = launch_app_for_session(*f.manager, f.value, ended);
    auto* none = std::get_if<NoWindow>(&result);
    ASSERT_NE(none, nullptr) << result.index();
    EXPECT_EQ(none->secs, 1u);
    EXPECT_EQ(none->text(), "Quiet was started but showed no window within 1s");
    EXPECT_EQ(launch_failure_reason(result), "app showed no window");
    ASSERT_TRUE(none->launch);
    end_launch(none->launch);
  }
  {
    // The session ends while the app starts, once it has been started: the wait gives up within
    // a round, long before its time-out. A Stopped (not a NoWindow) shows it did not wait that out.
    auto f =
        manager_for({.name = "Quiet", .command = silent.path.string(), .launch_timeout_secs = 120});
    std::atomic<bool> ended{false};
    RecordedLog log;
    std::chrono::steady_clock::time_point set_at;
    std::thread ender([&] {
      (void)eventually([&] { return !log.with_message("started Quiet.exe").empty(); }, 60s);
      set_at = std::chrono::steady_clock::now();
      ended = true;
    });
    auto result = launch_app_for_session(*f.manager, f.value, ended);
    const auto returned = std::chrono::steady_clock::now();
    ender.join();
    auto* stopped = std::get_if<Stopped>(&result);
    ASSERT_NE(stopped, nullptr) << result.index();
    EXPECT_LT(returned - set_at, 60s);
    EXPECT_EQ(stopped->text(), "the session ended while Quiet was starting");
    EXPECT_EQ(
        log.with_message("the session ended while its app was starting: the start is given up")
            .size(),
        1u);
    ASSERT_TRUE(stopped->launch);
    end_launch(stopped->launch);
  }
  {
    // Ended before the start: nothing is started.
    auto f = manager_for({.name = "Quiet", .command = silent.path.string()});
    std::atomic<bool> ended{true};
    auto result = launch_app_for_session(*f.manager, f.value, ended);
    auto* stopped = std::get_if<Stopped>(&result);
    ASSERT_NE(stopped, nullptr);
    EXPECT_FALSE(stopped->launch);
    EXPECT_EQ(f.manager->started_process_count(), 0u);
  }
  const auto missing = (m.drive_folder("Program Files/Acme") / "Gone.exe").string();
  for (const auto& command : {missing, std::string("/no/such/folder/Gone.exe")}) {
    auto f = manager_for({.name = "Gone", .command = command});
    std::atomic<bool> ended{false};
    auto result = launch_app_for_session(*f.manager, f.value, ended);
    auto* error = std::get_if<LaunchError>(&result);
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(error->text.starts_with("cannot start Gone (Gone.exe): ")) << error->text;
    EXPECT_EQ(launch_failure_reason(result), "app not found") << command;
  }
}

TEST(AppLaunch, WindowValuesUnknownAppsAndRunningApps) {
  TestMachine m;
  auto f = manager_for({.name = "Acme", .command = "C:\\Acme\\Acme.exe"});
  std::atomic<bool> ended{false};
  // A window value is taken as it is, even when no such window exists.
  auto window = launch_app_for_session(*f.manager, 0x12345, ended);
  ASSERT_TRUE(std::holds_alternative<LaunchWindow>(window));
  EXPECT_EQ(std::get<LaunchWindow>(window).window, 0x12345u);
  EXPECT_FALSE(std::get<LaunchWindow>(window).launch);
  // An app id that no configured app has.
  const uint64_t unknown = app_id("Nobody");
  auto error = launch_app_for_session(*f.manager, unknown, ended);
  ASSERT_TRUE(std::holds_alternative<LaunchError>(error));
  EXPECT_EQ(std::get<LaunchError>(error).text,
            fmt::format("app 0x{:x} is not in the list of apps this streamer can start", unknown));
  EXPECT_EQ(launch_failure_reason(LaunchResult(LaunchError{"x", 740})), "app needs administrator");
  EXPECT_EQ(launch_failure_reason(LaunchResult(LaunchError{"x", 5})), "cannot open the app: x");

  // A configured app whose window is open: streamed without a start.
  const auto app = m.sim_app("Program Files/Acme/Acme.exe", {{"steps", {window_step("Acme")}}});
  auto running = m.spawn({app.path.string()});
  auto g = manager_for({.name = "Acme", .command = app.path.string()});
  ASSERT_TRUE(eventually([&] { return !window_ids_of(running.pid()).empty(); }));
  RecordedLog log;
  std::optional<LaunchResult> result = launch_app_for_session(*g.manager, g.value, ended);
  ASSERT_TRUE(std::holds_alternative<LaunchWindow>(*result));
  EXPECT_FALSE(std::get<LaunchWindow>(*result).launch);
  EXPECT_EQ(window_app_process_id(std::get<LaunchWindow>(*result).window), running.pid());
  EXPECT_FALSE(log.with_message("already running; streaming the window it has").empty());
}

// Store apps start by their AppUserModelID: the activated package process is the root, with no
// job; a package already running is streamed with nothing to close; an unknown AppUserModelID
// warns and starts the entry's command.
TEST(AppLaunch, StoreAppsStartByActivation) {
  TestMachine m;
  const auto app = m.sim_app("Program Files/WindowsApps/Acme/Acme.exe",
                             {{"steps", {window_step("Acme Store")}}});
  m.add_store_app({{"aumid", "Acme.Store_8wekyb3d8bbwe!App"},
                   {"name", "Acme Store"},
                   {"program", app.windows_path}});
  state::AppsSettings settings;
  settings.list.push_back({.name = "Acme Store",
                           .command = "explorer.exe",
                           .args = {"shell:appsfolder\\Acme.Store_8wekyb3d8bbwe!App"},
                           .launch_timeout_secs = 30});
  // The windows that came to the front, as the program's foreground record keeps them.
  auto ops = system_apps_manager_ops();
  auto history = std::make_shared<std::vector<ForegroundEntry>>();
  ops.foreground_history = [history] {
    const WindowId front = platform::desktop().foreground();
    if (front != 0 && (history->empty() || history->back().window != front))
      history->push_back({front, platform::clock().steady_now()});
    return *history;
  };
  Fixture f{std::make_shared<AppsManager>(settings, ops), app_id("Acme Store")};
  std::atomic<bool> ended{false};
  uint32_t activated = 0;
  {
    RecordedLog log;
    auto result = launch_app_for_session(*f.manager, f.value, ended);
    auto* window = std::get_if<LaunchWindow>(&result);
    ASSERT_NE(window, nullptr) << result.index() << "\n" << timed_lines(log, {});
    ASSERT_TRUE(window->launch);
    const Launch& launch = *window->launch;
    activated = launch.root.pid;
    EXPECT_EQ(window_app_process_id(window->window), activated);
    EXPECT_EQ(launch.exe, "Acme.exe");
    EXPECT_EQ(launch.job, nullptr);
    EXPECT_FALSE(launch.already_running);
    EXPECT_NE(launch.root.start_time, 0u);
    EXPECT_EQ(f.manager->started_process_count(), 0u) << "the package's process is not ours";
    auto line =
        log.with_message("activated its package: the app's own process, whose window is the app's");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(field_number(line[0], "pid"), activated);
    EXPECT_EQ(line[0].field("exe"), "Acme.exe");
    EXPECT_EQ(line[0].field("already_running"), "false");
    EXPECT_TRUE(log.with_message("started explorer.exe").empty());
  }
  {
    // Running already: its window is streamed, and nothing of it is closed at the end.
    RecordedLog log;
    auto result = launch_app_for_session(*f.manager, f.value, ended);
    auto* window = std::get_if<LaunchWindow>(&result);
    ASSERT_NE(window, nullptr) << result.index() << "\n" << timed_lines(log, {});
    EXPECT_FALSE(window->launch);
    EXPECT_EQ(window_app_process_id(window->window), activated);
    EXPECT_TRUE(log.with_message("started explorer.exe").empty());
    auto line =
        log.with_message("activated its package: the app's own process, whose window is the app's");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].field("already_running"), "true");
    EXPECT_EQ(log.with_message("it was running already: streaming the window it has; it stays "
                               "open when the session ends")
                  .size(),
              1u);
  }
  ::kill(static_cast<pid_t>(activated), SIGKILL);
  {
    // An AppUserModelID the machine does not know: the warning, then the entry's command.
    auto g = manager_for({.name = "Nobody",
                          .command = "C:\\Windows\\explorer.exe",
                          .args = {"shell:appsfolder\\Nobody!App"},
                          .launch_timeout_secs = 1});
    RecordedLog log;
    auto result = launch_app_for_session(*g.manager, g.value, ended);
    auto warned = log.with_message(
        "could not start it by its AppUserModelID (the activation manager did not start it: "
        "Element not found.); starting it through Explorer, as its entry says");
    ASSERT_EQ(warned.size(), 1u) << timed_lines(log, {});
    EXPECT_EQ(warned[0].field("app"), "Nobody");
    EXPECT_TRUE(
        log.with_message("activated its package: the app's own process, whose window is the app's")
            .empty());
    if (auto* none = std::get_if<NoWindow>(&result))
      end_launch(none->launch);
  }
}

}  // namespace
}  // namespace kestrovan::apps
