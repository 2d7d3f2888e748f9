#include "apps/virtual_desktop.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/testing/recorded_log_test_support.h"
#include "platform/services.h"
#include "platform/sim/testing/testing.h"
#include "platform/virtual_desktops.h"

namespace kestrovan::apps {
namespace {

using platform::Guid;
using platform::WindowId;
using platform::sim::TestMachine;

constexpr uint32_t kOther = 0x40000101;

const Guid kHere = *Guid::parse("{11111111-2222-3333-4444-555555555555}");
const Guid kThere = *Guid::parse("{66666666-7777-8888-9999-AAAAAAAAAAAA}");

int32_t error_code(const VirtualDesktopError& e) {
  return std::get<platform::SysError>(e).code;
}

TEST(VirtualDesktops, WindowsOnTheDesktopOnScreenAndElsewhere) {
  TestMachine m;
  m.set_virtual_desktops({kHere, kThere}, kHere);
  const WindowId here = m.open_window({.pid = kOther});
  const WindowId there = m.open_window({.pid = kOther});
  m.window(there).set({{"desktop", kThere.text()}});
  const WindowId mine = m.open_window({});

  EXPECT_EQ(*window_is_on_current_desktop(here), true);
  EXPECT_EQ(*window_is_on_current_desktop(there), false);
  EXPECT_EQ(window_on_this_desktop(there), OnThisDesktop::No);
  EXPECT_EQ(platform::desktop().facts(there)->cloaked, platform::win::kCloakedShell);
  EXPECT_EQ(platform::desktop().facts(here)->cloaked, 0u);
  EXPECT_EQ(*window_desktop_id(there), kThere);
  m.window(there).front();
  EXPECT_EQ(*foreground_desktop_id(), kThere);

  // A gone window is an error of the manager, not an answer.
  EXPECT_EQ(error_code(window_is_on_current_desktop(0x99998).error()),
            platform::win::kHresultInvalidWindowHandle);
  EXPECT_EQ(window_on_this_desktop(0x99998), OnThisDesktop::Unknown);

  // This program may move its own windows, not another's, and only to a desktop that exists.
  ASSERT_TRUE(move_window_to_desktop(mine, kThere));
  EXPECT_EQ(window_on_this_desktop(mine), OnThisDesktop::No);
  EXPECT_EQ(error_code(move_window_to_desktop(here, kThere).error()),
            platform::win::kEAccessDenied);
  const Guid nowhere = *Guid::parse("{00000000-0000-0000-0000-000000000001}");
  EXPECT_EQ(error_code(move_window_to_desktop(mine, nowhere).error()), platform::win::kEInvalidArg);

  // Switching desktops takes the shell's cloak off the windows there.
  m.set_virtual_desktops({kHere, kThere}, kThere);
  EXPECT_EQ(window_on_this_desktop(mine), OnThisDesktop::Yes);
  EXPECT_EQ(platform::desktop().facts(there)->cloaked, 0u);
  EXPECT_EQ(platform::desktop().facts(here)->cloaked, platform::win::kCloakedShell);
}

TEST(VirtualDesktops, AThreadWithoutAManagerHasNoneForGood) {
  TestMachine m;
  const WindowId w = m.open_window({});
  m.fault({.point = "virtualdesktops.manager", .error = platform::win::kRegdbEClassNotReg});
  RecordedLog log;
  // A fresh thread: its first query tries to make its manager.
  std::thread([&] {
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(
          std::holds_alternative<NoVirtualDesktopManager>(window_is_on_current_desktop(w).error()));
      EXPECT_EQ(window_on_this_desktop(w), OnThisDesktop::Unknown);
      EXPECT_TRUE(std::holds_alternative<NoVirtualDesktopManager>(window_desktop_id(w).error()));
      EXPECT_TRUE(std::holds_alternative<NoVirtualDesktopManager>(foreground_desktop_id().error()));
      EXPECT_TRUE(std::holds_alternative<NoVirtualDesktopManager>(
          move_window_to_desktop(w, kHere).error()));
    }
  }).join();
  EXPECT_EQ(log.count("no virtual desktop manager", log::Level::Debug), 1u);
  // Each thread makes its own: once the manager can be made again, a new thread has one.
  m.write_json("faults.json", nlohmann::json::array());
  std::thread([&] { EXPECT_TRUE(window_is_on_current_desktop(w).ok()); }).join();
}

}  // namespace
}  // namespace kestrovan::apps
