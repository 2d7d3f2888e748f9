#include "media/geometry.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/sim/sim_desktop.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::media {
namespace {

using V = std::vector<Rect>;

TEST(Geometry, RectPrintsItsDebugFormAndItsDescription) {
  EXPECT_EQ(fmt::format("{}", Rect{1, 2, 3, 4}), "Rect { left: 1, top: 2, right: 3, bottom: 4 }");
  EXPECT_EQ(describe_rect(Rect{10, 20, 110, 70}), "100x50 at 10,20");
  EXPECT_EQ(describe_rect(std::nullopt), "none");
}

TEST(Geometry, RectMinusAndSubtract) {
  const Rect a{0, 0, 100, 100};
  struct Case {
    const char* name;
    Rect b;
    V pieces;
  } cases[] = {
      {"covered", {-5, -5, 105, 105}, {}},
      {"middle cut: top, bottom, left, right",
       {25, 25, 75, 75},
       {{0, 0, 100, 25}, {0, 75, 100, 100}, {0, 25, 25, 75}, {75, 25, 100, 75}}},
      {"touching along an edge", {100, 0, 200, 100}, {a}},
      {"apart", {300, 300, 400, 400}, {a}},
      {"right half", {50, -10, 200, 200}, {{0, 0, 50, 100}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rect_minus(a, c.b), c.pieces) << c.name;

  const Rect cuts[] = {{0, 0, 100, 50}, {0, 50, 50, 100}};
  EXPECT_EQ(subtract_rects(a, cuts), (V{{50, 50, 100, 100}}));
  const Rect all[] = {{0, 0, 100, 100}, {0, 0, 10, 10}};
  EXPECT_EQ(subtract_rects(a, all), V{});
}

TEST(Geometry, UncoveredPartsLeaveTheWindowAndTheAppsOwnWindows) {
  const FlaggedRect others[] = {{{120, 0, 160, 40}, true}, {{160, 0, 200, 100}, false}};
  // An area inside the window has nothing uncovered, whatever else is listed.
  EXPECT_EQ(uncovered_parts({10, 10, 50, 50}, {0, 0, 100, 100}, others), V{});
  // Twice the window's width, no own windows: the half beside the window.
  EXPECT_EQ(uncovered_parts({0, 0, 200, 100}, {0, 0, 100, 100}, {}), (V{{100, 0, 200, 100}}));
  // An own window covers its part; another program's does not.
  EXPECT_EQ(uncovered_parts({0, 0, 200, 100}, {0, 0, 100, 100}, others),
            (V{{100, 40, 200, 100}, {100, 0, 120, 40}, {160, 0, 200, 40}}));
  EXPECT_EQ(own_rects(others), (V{{120, 0, 160, 40}}));
  EXPECT_EQ(other_rects(others), (V{{160, 0, 200, 100}}));
  const WindowAbove above[] = {{0x10, {1, 1, 2, 2}, true}, {0x12, {3, 3, 4, 4}, false}};
  EXPECT_EQ(own_window_frames(above), (V{{1, 1, 2, 2}}));
  EXPECT_EQ(own_window_pairs(above),
            (std::vector<std::pair<WindowId, Rect>>{{0x10, {1, 1, 2, 2}}}));
}

uint32_t pixel(const std::vector<uint8_t>& canvas, uint32_t width, uint32_t x, uint32_t y) {
  const uint8_t* p = &canvas[(size_t{y} * width + x) * 4];
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

TEST(Geometry, HatchStripesFollowCanvasCoordinatesAndClip) {
  const uint32_t w = 40, h = 8;
  std::vector<uint8_t> canvas(size_t{w} * h * 4, 0);
  const Rect rects[] = {{0, 0, 20, 1}, {20, 0, 60, 1}, {-10, 5, 5, 100}};
  paint_hatch(canvas, w, h, rects);
  struct Case {
    uint32_t x, y, want;
  } cases[] = {
      {0, 0, kHatchLight},
      {4, 0, kHatchDark},
      {12, 0, kHatchDark},
      {16, 0, kHatchLight},
      {19, 0, kHatchLight},
      {32, 0, kHatchLight},  // the second rectangle continues the same stripes
      {0, 5, kHatchDark},    // (0 + 5) AND 12 = 4
      {3, 7, kHatchDark},
      {4, 5, kHatchDark},
      {3, 6, kHatchDark},
      {2, 6, kHatchDark},
      {10, 5, 0},  // outside every rectangle
      {0, 1, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pixel(canvas, w, c.x, c.y), c.want) << c.x << "," << c.y;
  // A canvas shorter than its height says: the rows it does not hold are left alone.
  std::vector<uint8_t> short_canvas(size_t{w} * 2 * 4, 0);
  const Rect everything[] = {{0, 0, 40, 8}};
  paint_hatch(short_canvas, w, h, everything);
  EXPECT_EQ(pixel(short_canvas, w, 0, 1), kHatchLight);
}

TEST(Geometry, FittingShrinkingAndGrowing) {
  const Rect bounds{0, 0, 400, 300};
  struct Case {
    const char* name;
    Rect got, want;
  } cases[] = {
      {"500 wide into 400, shrink", fit_rect({50, 10, 550, 110}, bounds, true), {0, 10, 400, 110}},
      {"500 wide into 400, no shrink",
       fit_rect({50, 10, 550, 110}, bounds, false),
       {0, 10, 500, 110}},
      {"partly left slides right", fit_rect({-30, 10, 70, 60}, bounds, false), {0, 10, 100, 60}},
      {"past the bottom slides up",
       fit_rect({10, 280, 60, 330}, bounds, false),
       {10, 250, 60, 300}},
      {"limits 0 and negative leave it",
       shrink_rect_to_fit({10, 10, 210, 110}, 0, -1, bounds),
       {10, 10, 210, 110}},
      {"halved about its centre",
       shrink_rect_to_fit({100, 100, 300, 200}, 100, 0, bounds),
       {150, 125, 250, 175}},
      {"grown to the minimum",
       grow_rect_to_min({150, 125, 250, 175}, 200, 0, bounds),
       {100, 100, 300, 200}},
      {"never past the bounds",
       grow_rect_to_min({0, 0, 100, 100}, 1000, 1000, bounds),
       {0, 0, 400, 300}},
      {"empty is kept", grow_rect_to_min({5, 5, 5, 50}, 100, 100, bounds), {5, 5, 5, 50}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Geometry, OverlapOverhangAndAbsolutePoints) {
  EXPECT_DOUBLE_EQ(overlap_fraction({0, 0, 50, 100}, {0, 0, 100, 100}), 0.5);
  EXPECT_DOUBLE_EQ(overlap_fraction({0, 0, 50, 100}, {0, 0, 0, 100}), 0.0);
  EXPECT_DOUBLE_EQ(overlap_fraction({200, 0, 250, 100}, {0, 0, 100, 100}), 0.0);

  const Rect monitor{0, 0, 1920, 1080};
  struct Overhang {
    Rect window;
    bool strict, want;
  } overhangs[] = {
      {{-4, 100, 800, 700}, true, true},    {{-4, 100, 800, 700}, false, false},
      {{100, 100, 1925, 700}, false, true}, {{0, 0, 1920, 1080}, true, false},
      {{0, 0, 0, 0}, true, false},
  };
  for (const auto& o : overhangs)
    EXPECT_EQ(rect_overhangs(o.window, monitor, o.strict), o.want) << fmt::format("{}", o.window);

  const Rect screen{-1920, 0, 1920, 1080};
  using P = std::pair<uint32_t, uint32_t>;
  EXPECT_EQ(point_to_absolute(-1920, 0, screen), (P{0, 0}));
  EXPECT_EQ(point_to_absolute(1919, 1079, screen), (P{65535, 65535}));
  EXPECT_EQ(point_to_absolute(-5000, 5000, screen), (P{0, 65535}));
  EXPECT_EQ(point_to_absolute(0, 540, screen), (P{32776, 32798}));
}

TEST(Geometry, MonitorsByMask) {
  const int list[] = {10, 11, 12, 13};
  EXPECT_EQ(monitors_by_mask<int>(list, 0), (std::vector<int>{10}));
  EXPECT_EQ(monitors_by_mask<int>(list, 0b101), (std::vector<int>{10, 11, 13}));
  EXPECT_EQ(monitors_by_mask<int>(list, 0b1000), (std::vector<int>{10}));  // bit n-1 is beyond
  EXPECT_EQ(monitors_by_mask<int>({}, 7), std::vector<int>{});
}

TEST(Geometry, RectIntersectRoundsDownToEvenSizes) {
  EXPECT_EQ(rect_intersect({0, 0, 101, 75}, {0, 0, 200, 200}), (Rect{0, 0, 100, 74}));
  EXPECT_EQ(rect_intersect({10, 10, 20, 11}, {0, 0, 200, 200}), std::nullopt);
  EXPECT_EQ(rect_intersect({0, 0, 10, 10}, {20, 20, 30, 30}), std::nullopt);
}

// A desktop whose second monitor's information cannot be read.
class OneUnreadableMonitor final : public platform::sim::SimDesktop {
 public:
  using SimDesktop::SimDesktop;
  std::optional<platform::Monitor> monitor_info(MonitorId id) override {
    if (id == platform::sim::kFirstMonitorHandle + 1)
      return std::nullopt;
    return SimDesktop::monitor_info(id);
  }
};

TEST(Geometry, CollectorsLoopOverTheDesktop) {
  platform::sim::TestMachine m;
  m.set_monitors({{.rect = {0, 0, 1920, 1080}},
                  {.rect = {1920, 0, 3840, 1080}},
                  {.rect = {-1280, 0, 0, 1024}}});
  std::vector<MonitorEntry> monitors;
  collect_monitors(monitors);
  EXPECT_EQ(monitors, (std::vector<MonitorEntry>{{{0, 0, 1920, 1080}, 0x20001, true},
                                                 {{1920, 0, 3840, 1080}, 0x20002, false},
                                                 {{-1280, 0, 0, 1024}, 0x20003, false}}));

  m.services().desktop = std::make_unique<OneUnreadableMonitor>(m.root());
  monitors.clear();
  collect_monitors(monitors);
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_EQ(monitors[1].handle, 0x20003u);

  const WindowId w = m.open_window({});
  std::vector<WindowId> windows;
  EXPECT_EQ(collect_window_handles(windows), std::nullopt);
  ASSERT_EQ(windows.size(), 3u);  // the taskbar (topmost), the new window, the desktop
  EXPECT_EQ(windows[1], w);
  m.fault({.point = "desktop.enum", .error = 5, .more = {{"keep", 1}}});
  windows.clear();
  const auto error = collect_window_handles(windows);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 5);
  EXPECT_EQ(windows.size(), 1u);
}

}  // namespace
}  // namespace kestrovan::media
