// The desktop's acts on windows (show, SetWindowPos, placement, children and popups), the
// foreground lock levels, virtual desktops and the input family.
#include <unistd.h>

#include <array>
#include <thread>

#include <gtest/gtest.h>

#include "platform/desktop.h"
#include "platform/input.h"
#include "platform/services.h"
#include "platform/sim/testing/testing.h"
#include "platform/virtual_desktops.h"

namespace kestrovan::platform::sim {
namespace {

using nlohmann::json;

constexpr uint32_t kNotepad = 0x40000101;

TEST(SimDesktopActions, ShowCommandsAndPlacement) {
  TestMachine m;
  auto& d = desktop();
  const WindowId w = m.open_window({.frame = {100, 100, 900, 700}, .visible = false});
  EXPECT_FALSE(d.show(w, win::kSwShow));
  EXPECT_TRUE(d.facts(w)->visible);
  EXPECT_TRUE(d.show(w, win::kSwMinimize));
  EXPECT_EQ(d.placement(w), (WindowPlacement{Placement::Minimized, {93, 100, 907, 707}}));
  d.show(w, win::kSwRestore);
  EXPECT_EQ(d.facts(w)->frame, (Rect{100, 100, 900, 700}));
  d.show(w, win::kSwMaximize);
  EXPECT_EQ(d.facts(w)->frame, (Rect{0, 0, 1920, 1032}));
  EXPECT_EQ(d.placement(w)->normal, (Rect{93, 100, 907, 707}));
  d.show(w, win::kSwHide);
  EXPECT_FALSE(d.facts(w)->visible);
  EXPECT_FALSE(d.show(0x99998, win::kSwShow));
  EXPECT_EQ(d.placement(0x99998), std::nullopt);
}

TEST(SimDesktopActions, SetPlacementKeepsShowCommandAndNormalRect) {
  TestMachine m;
  auto& d = desktop();
  const WindowId w = m.open_window({.frame = {100, 100, 900, 700}});
  const WindowPlacement before = *d.placement(w);
  // Maximised with a kept rectangle: the frame is the work rect, the normal one comes back.
  ASSERT_TRUE(d.set_placement(w, {Placement::Maximized, {193, 200, 1007, 807}}));
  EXPECT_EQ(d.facts(w)->frame, (Rect{0, 0, 1920, 1032}));
  EXPECT_EQ(d.placement(w), (WindowPlacement{Placement::Maximized, {193, 200, 1007, 807}}));
  ASSERT_TRUE(d.set_placement(w, {Placement::Minimized, before.normal}));
  EXPECT_EQ(d.facts(w)->frame, (Rect{-32000, -32000, -31840, -31972}));
  EXPECT_EQ(d.placement(w), (WindowPlacement{Placement::Minimized, before.normal}));
  ASSERT_TRUE(d.set_placement(w, before));
  EXPECT_EQ(d.facts(w)->frame, (Rect{100, 100, 900, 700}));
  EXPECT_EQ(d.placement(w), before);
  EXPECT_EQ(d.set_placement(0x99998, before).error().code, 1400);
}

TEST(SimDesktopActions, SetWindowPosKeepsTheWindowsSizeRules) {
  TestMachine m;
  auto& d = desktop();
  const WindowId w =
      m.open_window({.frame = {100, 100, 900, 700},
                     .more = {{"behaviour", {{"min", {300, 200}}, {"max", {1300, 1000}}}}}});
  const WindowId fixed =
      m.open_window({.frame = {0, 0, 400, 300}, .more = {{"behaviour", {{"resizable", false}}}}});
  struct Case {
    const char* name;
    WindowId window;
    Rect outer;
    uint32_t flags;
    Rect frame;
  } cases[] = {
      {"moved and sized", w, {-7, 0, 1207, 907}, win::kSwpNoZOrder, {0, 0, 1200, 900}},
      {"held to its minimum", w, {0, 0, 50, 50}, win::kSwpNoZOrder, {7, 0, 307, 200}},
      {"held to its maximum", w, {0, 0, 5000, 5000}, win::kSwpNoZOrder, {7, 0, 1307, 1000}},
      {"moved only", w, {93, 93, 0, 0}, win::kSwpNoSize | win::kSwpNoZOrder, {100, 93, 1400, 1093}},
      {"not resizable", fixed, {0, 0, 1000, 1000}, win::kSwpNoZOrder, {7, 0, 407, 300}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(d.set_pos(c.window, win::kHwndTop, c.outer, c.flags)) << c.name;
    EXPECT_EQ(d.facts(c.window)->frame, c.frame) << c.name;
  }
  // The z-order: to the bottom, to the top of the topmost band.
  ASSERT_TRUE(d.set_pos(w, win::kHwndBottom, {}, win::kSwpNoMove | win::kSwpNoSize));
  EXPECT_EQ(d.top_level_windows().windows.back(), w);
  ASSERT_TRUE(d.set_pos(w, win::kHwndTopmost, {}, win::kSwpNoMove | win::kSwpNoSize));
  EXPECT_EQ(d.top_level_windows().windows.front(), w);
  EXPECT_TRUE(d.facts(w)->topmost);
  ASSERT_TRUE(d.set_pos(w, 0, {}, win::kSwpNoMove | win::kSwpNoSize | win::kSwpHideWindow));
  EXPECT_FALSE(d.facts(w)->visible);
  EXPECT_EQ(d.set_pos(0x99998, 0, {}, 0).error().code, win::kInvalidWindowHandle);

  m.fault({.point = "desktop.set_pos", .match = {{"window", window_hex(fixed)}}, .error = 5, .times = 1});
  EXPECT_EQ(d.set_pos(fixed, 0, {0, 0, 10, 10}, win::kSwpNoZOrder).error().code, 5);
}

TEST(SimDesktopActions, AHungWindowAnswersSetWindowPosLate) {
  TestMachine m({.manual_clock = true});
  const WindowId w = m.open_window({.more = {{"behaviour", {{"hang_ms", 4000}}}}});
  std::thread mover([&] { EXPECT_TRUE(desktop().set_pos(w, 0, {0, 0, 500, 500}, 4)); });
  while (m.clock().sleepers() == 0)
    std::this_thread::yield();
  EXPECT_EQ(desktop().facts(w)->frame, (Rect{100, 100, 900, 700}));
  m.clock().advance(std::chrono::milliseconds(4000));
  mover.join();
  EXPECT_EQ(desktop().facts(w)->frame, (Rect{7, 0, 493, 493}));
}

TEST(SimDesktopActions, ChildrenAndTheLastActivePopup) {
  TestMachine m;
  auto& d = desktop();
  const WindowId frame = m.open_window({});
  const WindowId first = m.open_window({.more = {{"parent", window_hex(frame)}}});
  const WindowId inner = m.open_window({.more = {{"parent", window_hex(first)}}});
  const WindowId second = m.open_window({.more = {{"parent", window_hex(frame)}}});
  EXPECT_EQ(d.children(frame), (std::vector<WindowId>{second, first, inner}));
  EXPECT_EQ(d.root_of(inner), frame);
  EXPECT_EQ(d.last_active_popup(frame), frame);
  const WindowId dialog = m.open_window({.owner = frame});
  EXPECT_EQ(d.last_active_popup(frame), dialog);
  EXPECT_EQ(d.last_active_popup(0x99998), 0u);
  EXPECT_TRUE(d.children(0x99998).empty());
}

TEST(SimDesktopActions, ForegroundLockLevels) {
  TestMachine m;
  auto& d = desktop();
  const WindowId front = m.open_window({.pid = kNotepad});
  const WindowId mine = m.open_window({});
  const KeyInput key{.vk = 0xE8, .flags = win::kKeyEventKeyUp};
  const MouseInput nothing{.flags = win::kMouseEventMove};
  struct Case {
    const char* level;
    bool attached;
    std::optional<InputRecord> last_input;
    bool granted;
  } cases[] = {
      {"open", false, std::nullopt, true},
      {"needs_attach", false, nothing, false},
      {"needs_attach", true, std::nullopt, true},
      {"needs_attach", false, key, true},
      {"needs_key", true, nothing, false},
      {"needs_key", false, key, true},
      {"refuse", true, key, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(
        fmt::format("{} attached={} input={}", c.level, c.attached, c.last_input.has_value()));
    m.window(front).front();
    m.set_foreground_lock(c.level);
    if (c.last_input) {
      ASSERT_EQ(input().send(std::span(&*c.last_input, 1)), 1u);
    }
    if (c.attached) {
      ASSERT_TRUE(d.attach_input(kNotepad, true));  // a phantom's thread is its pid
    }
    EXPECT_EQ(d.set_foreground(mine), c.granted);
    if (c.attached) {
      EXPECT_TRUE(d.attach_input(kNotepad, false));
    }
  }
  EXPECT_FALSE(d.attach_input(0, true));
  EXPECT_FALSE(d.attach_input(d.current_thread(), true));
  EXPECT_FALSE(d.attach_input(0x3ffffff0, true));  // no thread with windows
  EXPECT_FALSE(d.attach_input(kNotepad, false));   // not attached

  // The front program may hand the foreground on whatever the level.
  m.set_foreground_lock("refuse");
  m.window(mine).front();
  EXPECT_TRUE(d.set_foreground(m.open_window({.pid = kNotepad})));
}

TEST(SimInput, RecordsEveryInputAndInsertsOnlyOnTheInputDesktop) {
  TestMachine m({.manual_clock = true});
  const WindowId w = m.open_window({.pid = kNotepad, .frame = {0, 0, 1920, 1032}});
  m.window(w).front();
  const std::array<InputRecord, 2> records = {MouseInput{.dx = 3, .dy = -4, .flags = 1},
                                              KeyInput{.vk = 0x41, .scan = 0x1e, .flags = 2}};
  EXPECT_EQ(input().send(records), 2u);
  m.clock().advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(desktop().last_input_age(), std::chrono::milliseconds(1500));
  m.set_input_desktop("Winlogon");
  EXPECT_EQ(input().send(records), 0u);
  EXPECT_EQ(desktop().last_input_age(), std::chrono::milliseconds(1500));  // nothing inserted
  EXPECT_FALSE(desktop().set_foreground(m.open_window({})));

  const auto log = m.input_log();
  ASSERT_EQ(log.size(), 4u);
  const auto self = static_cast<uint32_t>(::getpid());
  EXPECT_EQ(log[0]["seq"], 1);
  EXPECT_EQ(log[0]["kind"], "mouse");
  EXPECT_EQ(log[0]["dx"], 3);
  EXPECT_EQ(log[0]["dy"], -4);
  EXPECT_EQ(log[0]["by"], self);
  EXPECT_EQ(log[0]["inserted"], true);
  EXPECT_EQ(log[0]["under"], window_hex(w));
  EXPECT_EQ(log[0]["fg"], window_hex(w));
  EXPECT_EQ(log[0]["fg_pid"], kNotepad);
  EXPECT_EQ(log[1]["kind"], "key");
  EXPECT_EQ(log[1]["vk"], 0x41);
  EXPECT_EQ(log[1]["flags"], "0x2");
  EXPECT_EQ(log[3]["seq"], 4);
  EXPECT_EQ(log[3]["inserted"], false);
  EXPECT_EQ(desktop().foreground_lock_timeout(), std::chrono::milliseconds(200000));
}

TEST(SimVirtualDesktops, DesktopsLiveInTheWindowsFile) {
  TestMachine m;
  const Guid here = *Guid::parse("{11111111-2222-3333-4444-555555555555}");
  const Guid there = *Guid::parse("66666666-7777-8888-9999-aaaaaaaaaaaa");
  m.set_virtual_desktops({here, there}, here);
  const WindowId w = m.open_window({.more = {{"desktop", there.text()}}});
  const auto file = m.read_json("desktop/windows.json");
  EXPECT_EQ(file["virtual_desktops"],
            (json{{"ids", {here.text(), there.text()}}, {"current", here.text()}}));
  const auto kept = std::find_if(file["windows"].begin(), file["windows"].end(),
                                 [&](const json& x) { return x["id"] == window_hex(w); });
  ASSERT_NE(kept, file["windows"].end());
  EXPECT_EQ((*kept)["desktop"], there.text());
  EXPECT_EQ((*kept)["cloak"], 0);  // the shell's cloak is not the window's own
  EXPECT_EQ(desktop().facts(w)->cloaked, win::kCloakedShell);
  auto manager = virtual_desktops().manager();
  ASSERT_TRUE(manager);
  EXPECT_EQ(*(*manager)->is_on_current(w), false);
  EXPECT_EQ(*(*manager)->desktop_of(w), there);
  // This process moves its own windows, not another's.
  ASSERT_TRUE((*manager)->move(w, here));
  EXPECT_EQ(*(*manager)->is_on_current(w), true);
  const WindowId other = m.open_window({.pid = kNotepad});
  EXPECT_EQ((*manager)->move(other, there).error().code, win::kEAccessDenied);

  m.fault({.point = "virtualdesktops.manager", .times = 1});
  EXPECT_EQ(virtual_desktops().manager().error().code, win::kRegdbEClassNotReg);
}

TEST(Guids, TextAndMemoryLayout) {
  const auto g = Guid::parse("{6F7A1C2B-3D4E-4F50-8192-A3B4C5D6E7F8}");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->bytes, (std::array<uint8_t, 16>{0x2b, 0x1c, 0x7a, 0x6f, 0x4e, 0x3d, 0x50, 0x4f, 0x81,
                                               0x92, 0xa3, 0xb4, 0xc5, 0xd6, 0xe7, 0xf8}));
  EXPECT_EQ(g->text(), "{6F7A1C2B-3D4E-4F50-8192-A3B4C5D6E7F8}");
  EXPECT_EQ(Guid::parse("6f7a1c2b-3d4e-4f50-8192-a3b4c5d6e7f8"), g);
  EXPECT_EQ(Guid::from_bytes(g->bytes), g);
  for (const char* bad :
       {"", "{6F7A1C2B-3D4E-4F50-8192-A3B4C5D6E7F8", "6F7A1C2B3D4E4F508192A3B4C5D6E7F8",
        "{6F7A1C2B-3D4E-4F50-8192-A3B4C5D6E7FG}", "{6F7A1C2B_3D4E-4F50-8192-A3B4C5D6E7F8}"}) {
    EXPECT_EQ(Guid::parse(bad), std::nullopt) << bad;
  }
  const uint8_t short_bytes[15] = {};
  EXPECT_EQ(Guid::from_bytes(short_bytes), std::nullopt);
}

}  // namespace
}  // namespace kestrovan::platform::sim
