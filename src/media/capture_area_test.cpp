#include "media/capture_area.h"

#include <gtest/gtest.h>

#include "media/testing/capture_test_support.h"
#include "platform/services.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::media {
namespace {

using namespace std::chrono_literals;
using capture_testing::count_of;
using platform::SteadyTime;
using platform::sim::TestMachine;

constexpr uint32_t kApp = 0x40000501;
constexpr uint32_t kOther = 0x40000502;
const Rect kMonitor{0, 0, 1920, 1080};
const SteadyTime kStart{std::chrono::hours(1)};

TEST(CaptureArea, IsTheWindowOnItsMonitorWithEvenSides) {
  struct Case {
    const char* name;
    Rect window;
    std::vector<Rect> over;
    std::optional<Rect> area;
  };
  const Case cases[] = {
      {"101 x 75 loses a pixel each way", {10, 20, 111, 95}, {}, Rect{10, 20, 110, 94}},
      {"1 pixel high is none", {10, 20, 111, 21}, {}, std::nullopt},
      {"cut to the monitor", {-50, 1000, 100, 1200}, {}, Rect{0, 1000, 100, 1080}},
      {"off the monitor, however its windows lie",
       {2000, 0, 2400, 300},
       {{100, 100, 300, 300}},
       std::nullopt},
      {"a drop-down below grows it",
       {100, 100, 500, 400},
       {{120, 380, 320, 700}},
       Rect{100, 100, 500, 700}},
      {"one on another monitor does not",
       {100, 100, 500, 400},
       {{2000, 380, 2300, 700}},
       Rect{100, 100, 500, 400}},
      {"nor does an empty one",
       {100, 100, 500, 400},
       {{600, 600, 600, 900}},
       Rect{100, 100, 500, 400}},
      {"what grows past the monitor is cut",
       {100, 100, 500, 400},
       {{300, 900, 600, 1300}},
       Rect{100, 100, 600, 1080}},
  };
  for (const Case& c : cases) {
    AreaHold hold;
    EXPECT_EQ(capture_area(hold, c.window, c.over, kMonitor, kStart), c.area) << c.name;
    EXPECT_EQ(hold.area, c.area) << c.name;
  }
}

TEST(CaptureArea, GrowsAtOnceAndShrinksOnlyAfterOneAndAHalfSeconds) {
  AreaHold hold;
  const Rect window{100, 100, 500, 400}, big{100, 100, 500, 700};
  const std::vector<Rect> dropdown{{120, 380, 320, 700}}, none;
  EXPECT_EQ(capture_area(hold, window, none, kMonitor, kStart), window);
  EXPECT_EQ(capture_area(hold, window, dropdown, kMonitor, kStart + 10ms), big);
  // Closed: the larger area stays for 1.5 s.
  const SteadyTime closed = kStart + 1s;
  EXPECT_EQ(capture_area(hold, window, none, kMonitor, closed), big);
  EXPECT_EQ(capture_area(hold, window, none, kMonitor, closed + 1499999999ns), big);
  EXPECT_EQ(capture_area(hold, window, none, kMonitor, closed + 1500ms), window);
  // Closed and opened again within 1.5 s: the larger area throughout.
  EXPECT_EQ(capture_area(hold, window, dropdown, kMonitor, closed + 2s), big);
  EXPECT_EQ(capture_area(hold, window, none, kMonitor, closed + 3s), big);
  EXPECT_EQ(capture_area(hold, window, dropdown, kMonitor, closed + 4s), big);
  EXPECT_EQ(capture_area(hold, window, none, kMonitor, closed + 5s), big);
  EXPECT_EQ(capture_area(hold, window, none, kMonitor, closed + 6s), big);
  // The window moved by one pixel: a new area at once.
  const Rect moved{101, 100, 501, 400};
  EXPECT_EQ(capture_area(hold, moved, none, kMonitor, closed + 6s + 1ms), moved);
  // No area clears the hold.
  EXPECT_EQ(capture_area(hold, {3000, 0, 3100, 100}, none, kMonitor, closed + 7s), std::nullopt);
  EXPECT_FALSE(hold.area || hold.window || hold.since);
}

TEST(CaptureArea, TheListIsStaleWhenTheWindowMovedOrAfterAHundredMilliseconds) {
  const Rect window{100, 100, 500, 400};
  const auto made = std::optional(std::pair{kStart, window});
  EXPECT_TRUE(over_list_stale(window, kStart, std::nullopt));
  EXPECT_FALSE(over_list_stale(window, kStart + 99ms, made));
  EXPECT_TRUE(over_list_stale(window, kStart + 100ms, made));
  EXPECT_TRUE(over_list_stale({100, 100, 500, 401}, kStart, made));
  EXPECT_FALSE(over_list_stale(window, kStart - 1s, made));  // a clock gone back: 0 ms
  const Rect area{10, 20, 110, 120};
  EXPECT_EQ(rects_relative_to_area(area, std::vector<Rect>{{10, 20, 30, 40}},
                                   std::vector<Rect>{{0, 0, 20, 30}}),
            (std::vector<Rect>{{0, 0, 20, 20}, {-10, -20, 10, 10}}));
}

TEST(CaptureArea, WindowsAboveTheMainWindowAreTheShownOnesOnTheMonitorTopmostFirst) {
  TestMachine m;
  const WindowId main = m.open_window({.pid = kApp, .frame = {100, 100, 900, 700}});
  m.open_window({.pid = kOther, .frame = {0, 0, 300, 300}});  // below the main window
  m.window(main).front();
  const WindowId menu = m.open_window({.pid = kApp, .frame = {200, 600, 400, 900}, .owner = main});
  m.open_window({.pid = kOther, .frame = {0, 0, 500, 500}, .visible = false});
  m.open_window({.pid = kOther, .frame = {0, 0, 500, 500}, .placement = "minimized"});
  m.open_window({.pid = kOther, .frame = {0, 0, 500, 500}, .more = {{"cloak", 2}}});
  m.open_window({.pid = kOther, .frame = {0, 0, 500, 500}, .ex_style = 0x20});
  m.open_window({.pid = kOther, .frame = {2000, 0, 2500, 500}});  // off the monitor
  const WindowId other = m.open_window({.pid = kOther, .frame = {700, 50, 1000, 300}});
  OtherWindowsCover cover{{}, make_app_window_test(main)};
  const Rect window{100, 100, 900, 700};
  const auto above = windows_above_main(cover, window, kMonitor);
  ASSERT_EQ(above.size(), 3u);  // the taskbar, topmost, at the top
  EXPECT_EQ(above[1].window, other);
  EXPECT_FALSE(above[1].own);
  EXPECT_EQ(above[2].window, menu);
  EXPECT_EQ(above[2].frame, (Rect{200, 600, 400, 900}));
  EXPECT_TRUE(above[2].own);
  EXPECT_EQ(app_windows_over(cover, window, kMonitor), (std::vector<Rect>{{200, 600, 400, 900}}));

  // A window whose successor cannot be read ends the walk after it; a failed first step gives
  // nothing.
  m.fault({.point = "desktop.zorder", .match = {{"window", fmt::format("0x{:x}", other)}}});
  EXPECT_EQ(windows_above_main(cover, window, kMonitor).size(), 2u);
  m.fault({.point = "desktop.zorder", .match = {{"window", "0x0"}}});
  EXPECT_TRUE(windows_above_main(cover, window, kMonitor).empty());
}

// A desktop whose z-order goes on for ever below its top window.
class EndlessZOrder final : public platform::sim::SimDesktop {
 public:
  using SimDesktop::SimDesktop;
  int steps = 0;
  platform::Outcome<WindowId> top_window() override { return WindowId{0x7000000}; }
  platform::Outcome<WindowId> window_below(WindowId w) override {
    ++steps;
    return w + 2;
  }
};

TEST(CaptureArea, TheWalkLooksAtNoMoreThan4096Windows) {
  TestMachine m;
  const WindowId main = m.open_window({.pid = kApp});
  auto endless = std::make_unique<EndlessZOrder>(m.root());
  EndlessZOrder& desktop = *endless;
  OtherWindowsCover cover{{}, make_app_window_test(main)};
  m.services().desktop = std::move(endless);
  EXPECT_TRUE(windows_above_main(cover, {100, 100, 900, 700}, kMonitor).empty());
  EXPECT_EQ(desktop.steps, kMaxWindowsWalked);
}

TEST(CaptureArea, TheWindowsOwnFrameIsUsedOnlyAtTheWindowsSizeAndAMismatchLoggedOnce) {
  RecordedLog log;
  const Rect window{100, 100, 500, 400};
  std::optional<FrameMismatch> last;
  // Any texture stands for the frame; only its size matters here.
  struct Frame final : platform::Texture {
    platform::TextureDesc desc() const override { return {}; }
  } frame;
  EXPECT_EQ(usable_window_frame(window, last, nullptr, 400, 300), nullptr);
  EXPECT_EQ(usable_window_frame(window, last, &frame, 400, 300), &frame);
  const char* narrow =
      "the window's own capture is 399x300, the window 400x300: the desktop's picture this time";
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(usable_window_frame(window, last, &frame, 399, 300), nullptr);
  EXPECT_EQ(count_of(log, narrow), 1u);
  EXPECT_EQ(usable_window_frame(window, last, &frame, 398, 300), nullptr);
  EXPECT_EQ(usable_window_frame(window, last, &frame, 400, 300), &frame);
  EXPECT_FALSE(last);
  EXPECT_EQ(usable_window_frame(window, last, &frame, 399, 300), nullptr);
  EXPECT_EQ(count_of(log, narrow), 2u);
  EXPECT_EQ(count_of(log, "the window's own capture is 398x300"), 1u);
}

}  // namespace
}  // namespace kestrovan::media
