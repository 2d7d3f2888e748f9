// The replacement watch: the ranking of candidate windows, its log lines per change of the app's
// live processes, its stop flag, and a real launcher on the simulated machine that hands over to
// another program of its installation.
#include "apps/replacement_window.h"

#include <gtest/gtest.h>

#include <thread>

#include "apps/window_list.h"
#include "base/testing/eventually_test_support.h"
#include "base/testing/recorded_log_test_support.h"
#include "core/process_snapshot.h"
#include "platform/services.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::apps {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

ReplacementCandidate candidate(WindowId id,
                               uint32_t pid,
                               std::string title,
                               std::string exe,
                               std::optional<std::string> path = std::nullopt) {
  ReplacementCandidate c;
  c.info.id = id;
  c.info.title = std::move(title);
  c.info.exe = std::move(exe);
  c.pid = pid;
  c.image_path = std::move(path);
  return c;
}

TEST(ReplacementWindow, Ranking) {
  ReplacementApp app;
  app.window = 0x10;
  app.roots = {{100, 5}};
  app.spec = state::AppSpec{.name = "Acme", .command = "C:\\Program Files\\Acme\\Acme.exe"};
  app.matcher.emplace("C:\\Program Files\\Acme\\Launch.exe", std::nullopt, 5);
  const std::vector<uint32_t> live = {100, 101};
  const struct {
    ReplacementCandidate window;
    std::optional<uint8_t> cls;
  } cases[] = {
      {candidate(0x10, 100, "Acme", "Acme.exe"), std::nullopt},  // the window that went
      {candidate(0x11, 101, "Acme", "Acme.exe"), 0},
      {candidate(0x12, 101, "Settings", "Other.exe"), 1},
      {candidate(0x13, 300, "Acme updater", "Up.exe", "C:\\Program Files\\Acme\\Up.exe"), 2},
      {candidate(0x14, 301, "Acme", "Acme.exe", "D:\\Copies\\Acme.exe"), 3},
      {candidate(0x15, 302, "Notes", "notepad.exe", "C:\\Windows\\notepad.exe"), std::nullopt},
      {candidate(0x16, 0, "Acme", "", std::nullopt), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(match_replacement_window(app, live, c.window), c.cls) << c.window.info.id;
  // Without a configured app every window of a live process is a best match.
  app.spec.reset();
  EXPECT_EQ(match_replacement_window(app, live, candidate(0x12, 101, "Settings", "Other.exe")), 0);
}

// Fake machine: the processes and windows of each pass, and how often AUMIDs were asked.
struct Passes {
  std::vector<std::vector<platform::ProcessEntry>> processes;
  std::vector<std::vector<ReplacementCandidate>> windows;
  size_t pass = 0;
  std::map<uint32_t, int> aumid_asks;

  ReplacementOps ops() {
    ReplacementOps ops;
    ops.list_processes = [this] { return processes[std::min(pass, processes.size() - 1)]; };
    ops.list_candidates = [this] {
      auto out = windows[std::min(pass, windows.size() - 1)];
      ++pass;
      return out;
    };
    ops.app_user_model_id = [this](uint32_t pid) -> std::optional<std::string> {
      ++aumid_asks[pid];
      return std::nullopt;
    };
    return ops;
  }
};

TEST(ReplacementWindow, LogsOnceperChangeAndTakesTheFirstOfTheBestClass) {
  ReplacementApp app;
  app.window = 0x10;
  app.roots = {{100, 5}};
  app.spec = state::AppSpec{.name = "Acme", .command = "Acme.exe"};
  const platform::ProcessEntry root{"Acme.exe", 5, 100, 1};
  const platform::ProcessEntry child{"Tool.exe", 6, 101, 100};
  Passes passes;
  // Passes 0-2: the app runs on with a window that is no candidate; pass 3: its child shows up;
  // pass 4: two windows of the same class, the first in the list wins.
  const auto other = candidate(0x20, 500, "Notes", "notepad.exe");
  passes.processes = {{root}, {root}, {root}, {root, child}, {root, child}};
  passes.windows = {{other},
                    {other},
                    {other},
                    {other},
                    {other, candidate(0x31, 101, "Tool", "Tool.exe"),
                     candidate(0x32, 101, "Tool 2", "Tool.exe")}};
  RecordedLog log;
  std::atomic<bool> stop{false};
  const auto found = await_replacement_window(app, 1s, 20s, 1ms, stop, passes.ops());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->info.id, 0x31u);
  EXPECT_EQ(
      log.count("the app still runs (100): waiting up to 20s for its new window", log::Level::Info),
      1u);
  EXPECT_EQ(log.count("the app still runs (100, 101): waiting up to 20s for its new window",
                      log::Level::Info),
            1u);
  // Looked up once per window, kept from pass to pass.
  EXPECT_EQ(passes.aumid_asks[500], 1);

  // No live process and not started by the session: the shorter bound, no line in the first pass.
  Passes gone;
  gone.processes = {{}};
  gone.windows = {{other}};
  log.clear();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(await_replacement_window(app, 300ms, 20s, 50ms, stop, gone.ops()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(log.lines().empty());

  // A set stop flag ends the watch at its next pass.
  stop = true;
  EXPECT_FALSE(await_replacement_window(app, 20s, 20s, 250ms, stop, gone.ops()));
  EXPECT_EQ(log.count("the session ended: no longer waiting for the app's next window",
                      log::Level::Debug),
            1u);
}

// ---- A launcher that hands over, on the simulated machine ----

using platform::sim::TestMachine;

std::string quoted_path(const std::filesystem::path& p) {
  return "\"" + p.string() + "\"";
}

std::optional<WindowId> window_titled(const std::string& title) {
  for (const auto& w : list_top_level_windows()) {
    const auto facts = platform::desktop().facts(w.window);
    if (facts && facts->title == title)
      return w.window;
  }
  return std::nullopt;
}

TEST(ReplacementWindow, FollowsALauncherThatHandsOverToItsNextWindow) {
  TestMachine m;
  // The real program opens its window 2.5 s after it starts; the launcher shows a splash, closes
  // it after 1 s, starts the real program out of its job, and exits 0.5 s later.
  const auto real = m.sim_app(
      "Program Files/Acme/Real.exe",
      {{"steps", {{{"after", 2500}}, {{"window", {{"class", "AcmeMain"}, {"title", "Acme"}}}}}}});
  const auto launcher = m.sim_app("Program Files/Acme/Launch.exe",
                                  {{"steps",
                                    {{{"window", {{"title", "Acme splash"}}}},
                                     {{"after", 1000}},
                                     {{"close", true}},
                                     {{"spawn", quoted_path(real.path)}, {"breakaway", true}},
                                     {{"after", 500}},
                                     {{"exit", 0}}}}});
  auto process = m.spawn({launcher.path.string()});
  WindowId splash = 0;
  ASSERT_TRUE(eventually([&] { return (splash = window_titled("Acme splash").value_or(0)) != 0; }));
  while (platform::desktop().is_window(splash))
    std::this_thread::sleep_for(20ms);

  ReplacementApp app;
  app.window = splash;
  app.roots = {{process.pid(), process.ref().start_time}};
  app.started_shortly_before = true;
  app.spec = state::AppSpec{.name = "Acme", .command = launcher.path.string()};
  app.matcher.emplace(launcher.windows_path, std::nullopt, process.ref().start_time);
  RecordedLog log;
  std::atomic<bool> stop{false};
  const auto found = await_replacement_window(app, 5s, 30s, 250ms, stop);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->info.title, "Acme");
  EXPECT_EQ(found->info.exe, "Real.exe");
  EXPECT_EQ(found->info.id, window_titled("Acme").value_or(0));
  EXPECT_EQ(log.count("the app's processes have ended soon after the session started it: it may "
                      "have handed over to another program; waiting up to 30s for a window of "
                      "its catalogue entry",
                      log::Level::Info),
            1u);
  // The real program is left to the test's machine to end.
  const auto real_pid = window_app_process_id(found->info.id);
  ASSERT_TRUE(real_pid);
  EXPECT_NE(*real_pid, process.pid());
  (void)platform::processes().open(*real_pid).value()->terminate(1);
}

}  // namespace
}  // namespace kestrovan::apps
