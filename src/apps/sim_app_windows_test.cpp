// Real processes on the simulated desktop: kestrovan-sim-app copies play apps whose windows the
// listing sees under their real process ids.
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "apps/virtual_desktop.h"
#include "apps/window_list.h"
#include "base/testing/eventually_test_support.h"
#include "core/process_snapshot.h"
#include "platform/services.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::apps {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::Guid;
using platform::sim::TestMachine;

const Guid kThere = *Guid::parse("{66666666-7777-8888-9999-AAAAAAAAAAAA}");

std::optional<protocol::AppInfo> listed(const std::string& title) {
  for (auto& app : list_open_windows()) {
    if (app.title == title)
      return app;
  }
  return std::nullopt;
}

// The top-level windows of a process.
std::vector<WindowId> windows_of(uint32_t pid) {
  std::vector<WindowId> out;
  for (const auto& w : list_top_level_windows()) {
    if (platform::desktop().facts(w.window) && platform::desktop().facts(w.window)->pid == pid)
      out.push_back(w.window);
  }
  return out;
}

TEST(SimAppWindows, AWindowThatAppearsLateIsListedUnderTheRealProcess) {
  TestMachine m;
  const auto app = m.sim_app(
      "Program Files/Acme/App.exe",
      {{"steps", {{{"after", 1000}}, {{"window", {{"class", "AcmeMain"}, {"title", "Acme"}}}}}}});
  const auto spawned = std::chrono::steady_clock::now();
  auto child = m.spawn({app.path.string(), "--an-argument-of-the-app"});
  const bool early = !listed("Acme").has_value();
  // A listing done within the second after the start cannot have seen the window, which opens a
  // second after the app began; on a slower run the look proves nothing.
  if (std::chrono::steady_clock::now() - spawned < 1s) {
    EXPECT_TRUE(early);
  }
  ASSERT_TRUE(eventually([] { return listed("Acme").has_value(); }));
  const auto info = *listed("Acme");
  const auto facts = platform::desktop().facts(info.id);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->pid, child.pid());
  EXPECT_EQ(facts->process_start, child.ref().start_time);
  EXPECT_NE(child.ref().start_time, 0u);
  EXPECT_EQ(info.exe, "App.exe");
  EXPECT_EQ(process_image_path(child.pid()), "C:\\Program Files\\Acme\\App.exe");
  EXPECT_EQ(window_app_process_id(info.id), child.pid());

  child.kill();
  EXPECT_EQ(child.wait(10s), 128 + 9);
  EXPECT_FALSE(listed("Acme"));
  EXPECT_FALSE(platform::desktop().is_window(info.id));

  // A window of another incarnation of a live id (this process's, started earlier) is not this
  // process's: it is gone too.
  const uint32_t self = platform::processes().self();
  const WindowId stale = m.open_window(
      {.title = "stale", .more = {{"pid", self}, {"start", core::process_start_time(self) - 1}}});
  EXPECT_FALSE(listed("stale"));
  EXPECT_FALSE(platform::desktop().facts(stale));
}

TEST(SimAppWindows, AnAppMovesToTheOtherMonitorAndAnotherVirtualDesktop) {
  TestMachine m;
  m.set_monitors({{.rect = {0, 0, 1920, 1080}}, {.rect = {1920, 0, 3840, 1080}, .scale = 150}});
  const json steps = {
      {{"window", {{"title", "Acme"}, {"frame", {100, 100, 900, 700}}}}},
      {{"after", 100}},
      {{"move", {2000, 100, 2800, 700}}},
      {{"title", "Acme - a.txt"}},
      {{"after", 100}},
      {{"desktop", kThere.text()}},
  };
  const auto app = m.sim_app("Program Files/Acme/App.exe", {{"steps", steps}});
  auto child = m.spawn({app.path.string()});
  WindowId w = 0;
  ASSERT_TRUE(eventually([&] {
    const auto mine = windows_of(child.pid());
    w = mine.empty() ? 0 : mine[0];
    const auto facts = w ? platform::desktop().facts(w) : std::nullopt;
    return facts && facts->cloaked == platform::win::kCloakedShell;
  }));
  const auto facts = platform::desktop().facts(w);
  EXPECT_EQ(facts->frame, (platform::Rect{2000, 100, 2800, 700}));
  EXPECT_EQ(platform::desktop().monitor_of(w), 0x20002u);
  EXPECT_EQ(facts->title, "Acme - a.txt");
  EXPECT_EQ(window_on_this_desktop(w), OnThisDesktop::No);
  EXPECT_EQ(*window_desktop_id(w), kThere);
  // On another desktop it is still offered.
  ASSERT_TRUE(listed("Acme - a.txt"));
  EXPECT_EQ(listed("Acme - a.txt")->id, w);
}

TEST(SimAppWindows, AnAppHidesClosesItsWindowAndExitsWithItsCode) {
  TestMachine m;
  const json steps = {
      {{"window", {{"title", "Acme"}}}},
      {{"after", 20}},
      {{"hide", true}},
      {{"show", true}},
      {{"close", true}},
      {{"exit", 3}},
  };
  const auto app = m.sim_app("Program Files/Acme/App.exe", {{"steps", steps}});
  auto child = m.spawn({app.path.string()});
  EXPECT_EQ(child.wait(20s), 3);
  std::vector<std::string> events;
  for (const auto& e : m.window_events()) {
    if (e["pid"] == child.pid()) {
      EXPECT_EQ(e["by"], child.pid());
      events.push_back(e["event"]);
    }
  }
  EXPECT_EQ(events,
            (std::vector<std::string>{"create", "show", "hide", "show", "hide", "destroy"}));

  // A script that does not read: exit code 2.
  const auto broken = m.sim_app("Program Files/Broken/App.exe", {{"steps", {{{"fly", true}}}}});
  auto refused = m.spawn({broken.path.string()});
  EXPECT_EQ(refused.wait(20s), 2);
}

}  // namespace
}  // namespace kestrovan::apps
