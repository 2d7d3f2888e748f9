#include "media/occlusion.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/process_snapshot.h"
#include "media/testing/capture_test_support.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::media {
namespace {

using capture_testing::count_of;
using platform::sim::TestMachine;

constexpr uint32_t kApp = 0x40000601;
constexpr uint32_t kOther = 0x40000602;

TEST(Occlusion, OtherProgramsWindowsOverTheAppAreLoggedWhenTheirSetChanges) {
  RecordedLog log;
  TestMachine m;
  const WindowId main = m.open_window({.pid = kApp, .frame = {100, 100, 900, 700}});
  const WindowId menu = m.open_window({.pid = kApp, .frame = {150, 650, 350, 800}, .owner = main});
  // One of another program (the test itself stands for it, so that its program has a name).
  const uint32_t self = static_cast<uint32_t>(::getpid());
  const WindowId a = m.open_window({.pid = self, .cls = "Notepad", .frame = {800, 50, 1000, 300}});
  const WindowId b =
      m.open_window({.pid = kOther, .cls = "Chrome_WidgetWin_1", .frame = {0, 500, 200, 600}});
  const WindowId beside = m.open_window({.pid = kOther, .frame = {950, 100, 1100, 200}});
  OtherWindowsCover cover{{}, make_app_window_test(main)};
  const Rect area{100, 100, 900, 800};
  const WindowAbove with_a[] = {{beside, {950, 100, 1100, 200}, false},
                                {a, {800, 50, 1000, 300}, false},
                                {menu, {150, 650, 350, 800}, true}};
  for (int picture = 0; picture < 5; ++picture) {
    const auto over = windows_over_area(cover, with_a, area);
    ASSERT_EQ(over.size(), 2u);  // the window beside the area is not listed
    EXPECT_EQ(over[0].rect, (Rect{800, 100, 900, 300}));  // only its part inside the area
    EXPECT_FALSE(over[0].own);
    EXPECT_TRUE(over[1].own);
  }
  const std::string a_line = fmt::format(
      "another program's window over the app at Rect {{ left: 800, top: 100, right: 900, bottom: "
      "300 }}; kept out window=0x{:x} pid={} exe={} class=Notepad",
      a, self, core::process_exe_name(self).value_or("?"));
  EXPECT_EQ(count_of(log, "another program's window over the app"), 1u) << log.all();
  EXPECT_EQ(count_of(log, a_line), 1u) << log.all();

  // A second one: both are logged again.
  const WindowAbove with_both[] = {{a, {800, 50, 1000, 300}, false},
                                   {b, {0, 500, 200, 600}, false}};
  (void)windows_over_area(cover, with_both, area);
  EXPECT_EQ(count_of(log, a_line), 2u);
  EXPECT_EQ(count_of(log, fmt::format("right: 200, bottom: 600 }}; kept out window=0x{:x} pid={} "
                                      "exe= class=Chrome_WidgetWin_1",
                                      b, kOther)),
            1u)
      << log.all();
  // Both gone: nothing logged, and the next one is news again.
  EXPECT_TRUE(windows_over_area(cover, {}, area).empty());
  EXPECT_TRUE(cover.reported.empty());
  EXPECT_EQ(count_of(log, "another program's window over the app"), 3u);
  (void)windows_over_area(cover, with_a, area);
  EXPECT_EQ(count_of(log, a_line), 3u);
}

TEST(Occlusion, ThePlanPaintsOverOtherWindowsOnlyWhereTheFrameCannotShowTheApp) {
  // Topmost first: another program's window over an own menu and over the main window, the
  // menu, and another program's window over the main window only.
  const WindowOverArea windows[] = {
      {{0, 0, 200, 200}, false}, {{100, 100, 300, 300}, true}, {{400, 400, 500, 500}, false}};
  const OcclusionPlan with_frame = occlusion_plan(windows, true);
  EXPECT_EQ(with_frame.keep_desktop, (std::vector<Rect>{{100, 100, 300, 300}}));
  EXPECT_EQ(with_frame.paint_over, (std::vector<Rect>{{100, 100, 200, 200}}));
  const OcclusionPlan without = occlusion_plan(windows, false);
  EXPECT_TRUE(without.keep_desktop.empty());
  EXPECT_EQ(without.paint_over, (std::vector<Rect>{{0, 0, 200, 200}, {400, 400, 500, 500}}));
}

TEST(Occlusion, AClassNameIsReadAsGetClassNameWGivesIt) {
  TestMachine m;
  const std::string long_name(130, 'x');
  // 126 units, then a character of two units that no longer fits in full.
  const std::string split = std::string(126, 'y') + "\xF0\x9F\x98\x80" + "z";
  const WindowId a = m.open_window({.cls = long_name});
  const WindowId b = m.open_window({.cls = split});
  const WindowId c = m.open_window({.cls = "Notepad"});
  EXPECT_EQ(window_class_name(a), std::string(127, 'x'));
  EXPECT_EQ(window_class_name(b), std::string(126, 'y') + "\xEF\xBF\xBD");
  EXPECT_EQ(window_class_name(c), "Notepad");
  m.window(c).close();
  EXPECT_EQ(window_class_name(c), "");
}

}  // namespace
}  // namespace kestrovan::media
