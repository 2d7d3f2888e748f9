#include "apps/desktop_fetch.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "apps/virtual_desktop.h"
#include "base/testing/recorded_log_test_support.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::apps {
namespace {

using platform::Guid;
using platform::WindowId;
using platform::sim::TestMachine;

constexpr uint32_t kOther = 0x40000101;  // a phantom process: its windows cannot be moved by us

Guid desktop_n(int n) {
  Guid g;
  g.bytes[0] = static_cast<uint8_t>(n + 1);
  g.bytes[15] = 0x5A;
  return g;
}

std::vector<Guid> desktops(int count) {
  std::vector<Guid> ids;
  for (int i = 0; i < count; ++i)
    ids.push_back(desktop_n(i));
  return ids;
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

// The Ctrl+Win+arrow presses in input.log: the arrow-down records (vk 0x25 / 0x27).
std::vector<nlohmann::json> arrow_presses(const TestMachine& m) {
  std::vector<nlohmann::json> out;
  for (const auto& line : m.input_log()) {
    const auto vk = line.value("vk", 0);
    const auto flags = line.value("flags", std::string());
    if ((vk == 0x25 || vk == 0x27) && flags == "0x1")
      out.push_back(line);
  }
  return out;
}

Guid on_screen() {
  auto id = current_desktop_id();
  EXPECT_TRUE(id.ok());
  return id ? *id : Guid{};
}

TEST(DesktopFetch, TheSkipVariableRefusesTheWaysItNames) {
  TestMachine m;
  const WindowId w = m.open_window({.pid = kOther});
  ScopedEnv skip("KESTROVAN_TEST_DESKTOP_SKIP", " MOVE ,restore\t, bogus");
  EXPECT_EQ(try_desktop_way(w, DesktopWay::Move), "left out by KESTROVAN_TEST_DESKTOP_SKIP");
  EXPECT_EQ(try_desktop_way(w, DesktopWay::Restore), "left out by KESTROVAN_TEST_DESKTOP_SKIP");
  EXPECT_EQ(try_desktop_way(w, DesktopWay::Activate), std::nullopt);
}

TEST(DesktopFetch, AnAppThreeDesktopsLeftIsFetchedWithCtrlWinLeftAndTheSwitchUndoneAtTheEnd) {
  TestMachine m;
  const auto ids = desktops(4);
  m.set_virtual_desktops(ids, ids[3]);
  const WindowId w = m.open_window({.pid = kOther, .more = {{"desktop", ids[0].text()}}});
  RecordedLog log;
  ScopedEnv skip("KESTROVAN_TEST_DESKTOP_SKIP", "move, restore, activate");

  const auto fetch = ensure_app_on_this_desktop(w, kAllDesktopWays);
  EXPECT_EQ(fetch.outcome, static_cast<uint8_t>(DesktopWay::Switch));
  EXPECT_TRUE(fetch.switched);
  EXPECT_EQ(fetch.desktop_switch, (DesktopSwitch{ids[3], ids[0]}));
  EXPECT_EQ(log.count("the app is on another virtual desktop; fetching it", log::Level::Info), 1u);
  EXPECT_EQ(log.count("virtual desktop: moving it with the virtual desktop manager was refused: "
                      "left out by KESTROVAN_TEST_DESKTOP_SKIP",
                      log::Level::Info),
            1u);
  EXPECT_EQ(log.count("virtual desktop: pressing Ctrl+Win+Left 3 time(s)", log::Level::Info), 1u);
  EXPECT_EQ(on_screen(), ids[0]);
  const auto presses = arrow_presses(m);
  ASSERT_EQ(presses.size(), 3u);
  for (size_t i = 1; i < presses.size(); ++i) {
    const auto gap = presses[i]["t"].get<int64_t>() - presses[i - 1]["t"].get<int64_t>();
    EXPECT_GE(gap, 395) << i;
    EXPECT_LT(gap, 3000) << i;  // spaced by the wait, not by anything longer
    EXPECT_EQ(presses[i]["vk"], 0x25);
  }

  switch_desktop_back(*fetch.desktop_switch);
  EXPECT_EQ(log.count("the session is over: switching the PC back to the desktop its user had",
                      log::Level::Info),
            1u);
  EXPECT_EQ(on_screen(), ids[3]);
  EXPECT_EQ(arrow_presses(m).size(), 6u);
}

TEST(DesktopFetch, RefusedSwitchesPressNoKey) {
  struct Case {
    const char* what;
    int count;
    int window_on;
    std::optional<std::vector<std::byte>> order;  // a VirtualDesktopIDs value of the test's own
    const char* refusal;
  } cases[] = {
      {"a malformed order", 2, 0, std::vector<std::byte>(20, std::byte{7}),
       "the desktops (1 of them) are not in Explorer's order as expected"},
      {"21 desktops apart", 22, 21, std::nullopt,
       "the desktops (22 of them) are not in Explorer's order as expected"},
  };
  for (const auto& c : cases) {
    TestMachine m;
    const auto ids = desktops(c.count);
    m.set_virtual_desktops(ids, ids[0]);
    if (c.order) {
      m.set_registry_value(platform::RegHive::CurrentUser, kVirtualDesktopsKey, "VirtualDesktopIDs",
                           {platform::RegType::Binary, *c.order});
    }
    const WindowId w = m.open_window({.pid = kOther, .more = {{"desktop", ids[c.window_on == 0 ? 1 : c.window_on].text()}}});
    RecordedLog log;
    EXPECT_EQ(try_desktop_way(w, DesktopWay::Switch), std::string(c.refusal)) << c.what;
    EXPECT_EQ(bring_app_from_other_desktop(w, std::span(kAllDesktopWays).subspan(3)),
              kDesktopFetchFailed)
        << c.what;
    EXPECT_EQ(log.count("could not bring the app from its virtual desktop to this one (1 ways "
                        "tried); it cannot be captured",
                        log::Level::Warn),
              1u)
        << c.what;
    EXPECT_TRUE(arrow_presses(m).empty()) << c.what;
  }
}

TEST(DesktopFetch, NothingToDoNoWaysAndNoSwitchBackFromAThirdDesktop) {
  TestMachine m;
  const auto ids = desktops(3);
  m.set_virtual_desktops(ids, ids[0]);
  const WindowId here = m.open_window({.pid = kOther});
  const WindowId there = m.open_window({.pid = kOther, .more = {{"desktop", ids[1].text()}}});
  RecordedLog log;
  EXPECT_EQ(bring_app_from_other_desktop(here, kAllDesktopWays), kDesktopNothingToDo);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(bring_app_from_other_desktop(there, {}), kDesktopFetchFailed);
  EXPECT_EQ(log.count("could not bring the app from its virtual desktop to this one (0 ways "
                      "tried); it cannot be captured",
                      log::Level::Warn),
            1u);
  // The PC went to the app's desktop, then the user moved on to a third one.
  m.set_virtual_desktops(ids, ids[2]);
  switch_desktop_back({ids[0], ids[1]});
  EXPECT_EQ(log.count("not switching the desktop back: the PC is no longer on the app's desktop",
                      log::Level::Info),
            1u);
  EXPECT_EQ(on_screen(), ids[2]);
  // Activation brings a window of another process: Windows switches to its desktop.
  EXPECT_EQ(ensure_app_on_this_desktop(there, kAllDesktopWays).outcome,
            static_cast<uint8_t>(DesktopWay::Activate));
  EXPECT_EQ(on_screen(), ids[1]);
}

}  // namespace
}  // namespace kestrovan::apps
