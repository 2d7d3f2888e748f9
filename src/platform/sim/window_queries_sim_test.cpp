#include "platform/window_queries.h"

#include <gtest/gtest.h>

#include "base/testing/recorded_log_test_support.h"
#include "platform/services.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::platform {
namespace {

using nlohmann::json;
using sim::TestMachine;

// Another program, as a phantom process.
constexpr uint32_t kOtherPid = 0x40000101;
constexpr uint32_t kPopup = 0x90000000;  // WS_POPUP | WS_VISIBLE: no caption, no sizing border

std::string hex(WindowId w) {
  return fmt::format("0x{:x}", w);
}

TEST(WindowHelpers, FrameRectFallsBackToTheOuterRectangle) {
  TestMachine m;
  const WindowId w = m.open_window({.frame = {100, 100, 900, 700}});
  EXPECT_EQ(window_frame_rect(w), (Rect{100, 100, 900, 700}));
  // The window manager cannot say: the outer rectangle, with its invisible borders.
  m.fault({.point = "desktop.frame_bounds", .times = 1});
  EXPECT_EQ(window_frame_rect(w), (Rect{93, 100, 907, 707}));
  EXPECT_EQ(window_frame_rect(w), (Rect{100, 100, 900, 700}));
  EXPECT_EQ(window_rect(w), (Rect{93, 100, 907, 707}));
  m.window(w).close();
  EXPECT_EQ(window_frame_rect(w), std::nullopt);
  EXPECT_EQ(window_rect(w), std::nullopt);
  EXPECT_EQ(window_process_id(w), 0u);
  EXPECT_FALSE(window_has_process(w));
}

TEST(WindowHelpers, MonitorScaleIsTheDpiOver96RoundedDown) {
  TestMachine m;
  m.set_monitors({{.rect = {0, 0, 1920, 1080}, .scale = 125},
                  {.rect = {1920, 0, 3840, 1080}, .scale = 150},
                  {.rect = {3840, 0, 5760, 1080}}});
  const auto all = all_monitor_infos();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], (MonitorRecord{0x20001, {0, 0, 1920, 1032}, {0, 0, 1920, 1080}, 125}));  // 120
  EXPECT_EQ(all[1].scale_percent, 150u);                                                     // 144
  EXPECT_EQ(all[2].scale_percent, 100u);

  struct Case {
    const char* name;
    json fault;  // the desktop.dpi fault on the third monitor, or null
    uint32_t scale;
  } cases[] = {
      {"110 DPI", {{"dpi", 110}}, 114},
      {"a driver that says 0", {{"dpi", 0}}, 100},
      {"the read fails", json::object(), 100},
  };
  for (const auto& c : cases) {
    m.fault(
        {.point = "desktop.dpi", .match = {{"monitor", "0x20003"}}, .times = 1, .more = c.fault});
    const auto record = monitor_info_with_scale(0x20003);
    ASSERT_TRUE(record) << c.name;
    EXPECT_EQ(record->scale_percent, c.scale) << c.name;
    EXPECT_EQ(record->monitor, (Rect{3840, 0, 5760, 1080})) << c.name;
  }
  EXPECT_EQ(monitor_info_with_scale(0x20009), std::nullopt);
  EXPECT_EQ(virtual_screen_rect(), (Rect{0, 0, 5760, 1080}));

  const WindowId w = m.open_window({.frame = {2000, 100, 2600, 700}});
  EXPECT_EQ(window_monitor_info(w),
            (MonitorInfo{{1920, 0, 3840, 1080}, {1920, 0, 3840, 1080}, 0x20002}));
}

TEST(WindowHelpers, VisibilityRanksAndTheChoiceAmongCandidates) {
  TestMachine m;
  auto open = [&](Rect frame, std::optional<uint32_t> style, json more = json::object(),
                  std::string placement = "normal") {
    return m.open_window(
        {.frame = frame, .style = style, .placement = placement, .more = std::move(more)});
  };
  struct Case {
    const char* name;
    WindowId window;
    std::optional<uint8_t> rank;
  };
  const WindowId framed = open({0, 0, 100, 50}, std::nullopt);
  const WindowId unframed = open({0, 0, 100, 50}, kPopup);
  const WindowId narrow = open({0, 0, 99, 500}, std::nullopt);
  const WindowId minimized = open({0, 0, 10, 10}, std::nullopt, json::object(), "minimized");
  const WindowId min_clear = open({0, 0, 800, 600}, std::nullopt, {{"alpha", 0}}, "minimized");
  const WindowId clear = open({0, 0, 800, 600}, std::nullopt, {{"alpha", 0}});
  const WindowId faint = open({0, 0, 800, 600}, std::nullopt, {{"alpha", 1}});
  const WindowId click_through = open({0, 0, 800, 600}, std::nullopt, {{"ex_style", "0x20"}});
  const WindowId gone = open({0, 0, 800, 600}, std::nullopt);
  m.window(gone).close();
  const Case cases[] = {
      {"framed 100 x 50", framed, 0},
      {"unframed 100 x 50", unframed, 1},
      {"99 px wide", narrow, 2},
      {"minimised", minimized, 0},
      {"minimised, see-through", min_clear, 2},
      {"alpha 0", clear, 2},
      {"alpha 1", faint, 0},
      {"WS_EX_TRANSPARENT", click_through, 2},
      {"gone", gone, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(showing_rank(window_visibility(c.window)), c.rank) << c.name;
  EXPECT_EQ(window_visibility(gone).state, WindowState::Gone);
  EXPECT_EQ(window_visibility(framed),
            (WindowVisibility{100, 50, true, false, WindowState::Shown}));

  // Ranks 1, 0, 0: the first of the best.
  const WindowId candidates[] = {gone, unframed, framed, faint};
  EXPECT_EQ(classify_windows_visibility(candidates), framed);
  const WindowId none[] = {gone};
  EXPECT_EQ(classify_windows_visibility(none), std::nullopt);
}

TEST(WindowHelpers, ClassNamesFactsAndTheZOrder) {
  TestMachine m;
  const WindowId console = m.open_window({.pid = kOtherPid, .cls = "ConsoleWindowClass"});
  const WindowId pseudo = m.open_window({.pid = kOtherPid, .cls = "PseudoConsoleWindow"});
  const WindowId lower_case = m.open_window({.pid = kOtherPid, .cls = "consolewindowclass"});
  const WindowId tool = m.open_window({.pid = kOtherPid, .ex_style = 0x80});
  const WindowId long_class = m.open_window({.cls = std::string(70, 'k') + "\xF0\x9F\x98\x80"});
  EXPECT_TRUE(is_console_window(console));
  EXPECT_TRUE(is_console_window(pseudo));
  EXPECT_FALSE(is_console_window(lower_case));
  EXPECT_EQ(window_class_name(long_class), std::string(70, 'k') + "\xF0\x9F\x98\x80");
  EXPECT_EQ(window_class_name(long_class, 64), std::string(63, 'k'));
  EXPECT_EQ(window_class_name(long_class, 72), std::string(70, 'k') + "\xEF\xBF\xBD");
  EXPECT_EQ(window_class_name(0x99998), "");

  EXPECT_EQ(window_facts(console).kind, WindowKind::ToolOrConsole);
  EXPECT_EQ(window_facts(tool).kind, WindowKind::ToolOrConsole);
  EXPECT_EQ(window_facts(lower_case).kind, WindowKind::Ordinary);
  m.window(lower_case).front();
  EXPECT_EQ(window_facts(lower_case),
            (WindowOverview{{100, 100, 900, 700}, true, WindowKind::Ordinary}));
  EXPECT_EQ(window_facts(0x99998).kind, WindowKind::Gone);

  EXPECT_EQ(window_process_id(console), kOtherPid);
  EXPECT_TRUE(is_window_above(long_class, console));
  EXPECT_FALSE(is_window_above(console, long_class));
  m.fault({.point = "desktop.zorder", .match = {{"window", hex(console)}}, .error = 5});
  EXPECT_FALSE(is_window_above(long_class, console));
}

TEST(WindowHelpers, SetWindowPosPlacesTheVisibleFrame) {
  TestMachine m;
  RecordedLog log;
  // An outer rectangle 10 px wider than the frame on each side.
  const WindowId w =
      m.open_window({.frame = {100, 100, 900, 700}, .more = {{"border", {10, 10, 10, 10}}}});
  set_window_pos_logged(w, {300, 200, 1100, 800});
  EXPECT_EQ(window_frame_rect(w), (Rect{300, 200, 1100, 800}));
  EXPECT_EQ(window_rect(w), (Rect{290, 190, 1110, 810}));
  const auto trace = log.with_message(
      "SetWindowPos 0x" + fmt::format("{:x}", w) +
      ": asked visible 800x600 at 300,200 (outer 820x620, borders 10,10,10,10); answered visible "
      "800x600 at 300,200 outer 820x620 at 290,190 dpi 96");
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_EQ(trace[0].target, "kestrovan_streamer::geometry_trace");

  m.fault({.point = "desktop.set_pos", .error = 5, .times = 1});
  set_window_pos_logged(w, {0, 0, 400, 300});
  EXPECT_EQ(window_frame_rect(w), (Rect{300, 200, 1100, 800}));
  const auto failed =
      log.with_message(fmt::format("SetWindowPos(0x{:x}) failed: SetWindowPos failed", w));
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].target, "kestrovan_streamer::platform::windows");
  EXPECT_EQ(failed[0].level, log::Level::Debug);

  // A gone window: nothing at all.
  m.window(w).close();
  log.clear();
  set_window_pos_logged(w, {0, 0, 400, 300});
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace kestrovan::platform
