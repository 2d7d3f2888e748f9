#include "apps/window_fit.h"

#include <gtest/gtest.h>

#include <limits>

#include "apps/monitor_span.h"

namespace kestrovan::platform {
void PrintTo(const Rect& r, std::ostream* os) {
  *os << fmt::format("{}", r);
}
}  // namespace kestrovan::platform

namespace kestrovan::apps {
namespace {

using protocol::Viewport;

constexpr Rect kArea{0, 0, 1920, 1040};

TEST(ViewerTargetRect, ShapesAndScales) {
  struct Case {
    const char* what;
    Rect area;
    Viewport viewport;
    Rect want;
  } cases[] = {
      {"portrait phone", kArea, {1080, 2400, 100, false}, {726, 0, 1194, 1040}},
      {"no size: aspect 1.6", kArea, {0, 0, 100, false}, {128, 0, 1792, 1040}},
      {"a wide area left of the primary", {-1920, 0, 0, 1040}, {1040, 1040, 100, false},
       {-1480, 0, -440, 1040}},
      {"10 % counts as 25 %", kArea, {1000, 1000, 10, false}, {830, 390, 1090, 650}},
      {"1000 % counts as 400 %, then the area", kArea, {1000, 1000, 1000, false},
       {440, 0, 1480, 1040}},
      {"scale 0: 25 %, smaller side 240 (floored)", kArea, {1080, 2400, 0, false},
       {840, 253, 1079, 786}},
      {"small area: 240 even past the area", {0, 0, 300, 200}, {500, 500, 25, false},
       {30, -20, 270, 220}},
      {"65535 x 1: a line", kArea, {65535, 1, 100, false}, {0, 520, 1920, 520}},
      {"65535 x 1 scaled: saturates, never crashes", kArea, {65535, 1, 50, false},
       {-1073740863, 520, 1073742784, 520}},
      {"an empty area", {10, 10, 10, 10}, {1080, 2400, 100, false}, {10, 10, 10, 10}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(viewer_target_rect(c.area, c.viewport), c.want) << c.what;
}

TEST(WindowFit, SaturatingRounding) {
  EXPECT_EQ(saturate_to_i32(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(saturate_to_i32(1e20), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(saturate_to_i32(-1e20), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(round_to_i32(2.5), 3);
  EXPECT_EQ(round_to_i32(-2.5), -3);
  EXPECT_EQ(floor_to_i32(-0.5), -1);
}

TEST(WindowFit, AspectCoverAndFullScreenTests) {
  EXPECT_TRUE(matches_aspect({0, 0, 468, 1040}, 0.45));
  EXPECT_TRUE(matches_aspect({0, 0, 469, 1040}, 0.45));
  EXPECT_FALSE(matches_aspect({0, 0, 470, 1040}, 0.45));

  const Rect monitor{0, 0, 1920, 1080};
  struct Case {
    const char* what;
    std::optional<PlacementFacts> facts;
    bool full;
  } cases[] = {
      {"unknown", std::nullopt, false},
      {"presentation", PlacementFacts{.frame = {0, 0, 10, 10}, .monitor = monitor,
                                      .presentation = true}, true},
      {"borderless, covering", PlacementFacts{.frame = monitor, .monitor = monitor}, true},
      {"2 px short still covers", PlacementFacts{.frame = {2, 2, 1918, 1078}, .monitor = monitor},
       true},
      {"3 px short", PlacementFacts{.frame = {3, 0, 1920, 1080}, .monitor = monitor}, false},
      {"captioned", PlacementFacts{.frame = monitor, .monitor = monitor, .has_caption = true},
       false},
      {"captioned, topmost, fixed size",
       PlacementFacts{.frame = monitor, .monitor = monitor, .has_caption = true, .topmost = true},
       true},
      {"maximised with a sizing border",
       PlacementFacts{.frame = monitor, .monitor = monitor, .resizable = true, .maximized = true},
       false},
      {"no monitor size", PlacementFacts{.frame = monitor, .monitor = {}}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_full_screen(c.facts), c.full) << c.what;

  const GameReason game{GameReason::Kind::GameLibrary, {}};
  const PlacementFacts full{.frame = monitor, .monitor = monitor};
  EXPECT_EQ(keep_reason_now(true, full, game), KeepReason(NeverResize{}));
  EXPECT_EQ(keep_reason_now(false, full, game), KeepReason(FullScreen{}));
  EXPECT_EQ(keep_reason_now(false, std::nullopt, game), KeepReason(game));
  EXPECT_EQ(keep_reason_now(false, std::nullopt, std::nullopt), std::nullopt);
}

TEST(WindowFit, DragEdgeCells) {
  const Rect s{100, 100, 500, 400};
  struct Case {
    Rect end;
    uint8_t code;
  } cases[] = {
      {{50, 100, 500, 400}, kDragLeft},         {{100, 100, 600, 400}, kDragRight},
      {{100, 50, 500, 400}, kDragTop},          {{100, 100, 500, 450}, kDragBottom},
      {{50, 50, 500, 400}, kDragTopLeft},       {{100, 50, 600, 400}, kDragTopRight},
      {{50, 100, 500, 450}, kDragBottomLeft},   {{100, 100, 600, 450}, kDragBottomRight},
      {{150, 150, 550, 450}, kDragNone},        // a move keeps the size
      {{50, 50, 600, 450}, kDragNone},          // every edge moved: not from one drag
      {{100, 50, 500, 450}, kDragNone},         // top and bottom moved, left and right kept
      {{50, 100, 600, 400}, kDragNone},         // left and right moved, top and bottom kept
  };
  for (const auto& c : cases)
    EXPECT_EQ(drag_edge(s, c.end), c.code) << fmt::format("{}", c.end);
}

TEST(WindowFit, SnapKeepsTheEdgesTheDragDidNotMove) {
  struct Case {
    const char* what;
    Rect r;
    double aspect;
    uint8_t code;
    Rect want;
  } cases[] = {
      {"left edge: right edge kept", {300, 100, 700, 600}, 0.5, kDragLeft, {300, 100, 700, 900}},
      {"top edge: bottom kept", {300, 100, 700, 600}, 0.5, kDragTop, {300, 100, 550, 600}},
      {"top-left: bottom-right corner kept", {300, 300, 700, 800}, 0.5, kDragTopLeft,
       {300, 0, 700, 800}},
      {"top-right: bottom and left kept", {300, 300, 700, 700}, 2, kDragTopRight,
       {300, 300, 1100, 700}},
      {"bottom-left: right and top kept", {900, 300, 1300, 700}, 2, kDragBottomLeft,
       {500, 300, 1300, 700}},
      {"bottom-right: top-left kept", {300, 100, 700, 500}, 0.5, kDragBottomRight,
       {300, 100, 700, 900}},
      {"move: same area, smaller side 240, centred, slid inside", {100, 100, 500, 500}, 0.25,
       kDragNone, {180, 0, 420, 960}},
      {"small: smaller side 240", {0, 0, 100, 100}, 1, kDragRight, {0, 0, 240, 240}},
      {"large: scaled into the area", {0, 0, 1800, 300}, 1, kDragRight, {0, 0, 1040, 1040}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(snap_to_aspect(c.r, c.aspect, c.code, kArea), c.want) << c.what;
}

TEST(WindowFit, MinSizeLearning) {
  SizeLimit min;
  // Grown past the request: the min size is learnt and the request keeps the asked shape.
  EXPECT_EQ(learn_min_size({100, 100, 900, 600}, {100, 100, 1000, 700}, min, kArea),
            (Rect{20, 50, 980, 650}));
  EXPECT_EQ(min, (SizeLimit{900, 600}));
  // The same answer again teaches nothing new.
  EXPECT_EQ(learn_min_size({100, 100, 900, 600}, {100, 100, 1000, 700}, min, kArea), std::nullopt);
  // Smaller than asked teaches no min size.
  SizeLimit none;
  EXPECT_EQ(learn_min_size({0, 0, 800, 500}, {0, 0, 700, 400}, none, kArea), std::nullopt);
  EXPECT_EQ(none, SizeLimit{});
  // Never beyond the area.
  SizeLimit capped;
  EXPECT_EQ(learn_min_size({100, 100, 900, 600}, {100, 100, 1000, 700}, capped, {0, 0, 1000, 550}),
            (Rect{20, 0, 980, 550}));
}

TEST(WindowFit, MaxSizeLearning) {
  struct Case {
    const char* what;
    Rect actual;
    std::optional<Rect> request;
    SizeLimit max;
  } cases[] = {
      {"clearly smaller: learnt", {0, 0, 1200, 1000}, Rect{200, 125, 1400, 875}, {1200, 0}},
      {"24 px or less is rounding", {0, 0, 1580, 1000}, std::nullopt, {}},
      {"below 200 px teaches nothing", {0, 0, 150, 1000}, std::nullopt, {}},
      {"below a quarter teaches nothing", {0, 0, 300, 1000}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SizeLimit max;
    EXPECT_EQ(learn_max_size({0, 0, 1600, 1000}, c.actual, max, kArea), c.request) << c.what;
    EXPECT_EQ(max, c.max) << c.what;
  }
  // A known max is not raised by a larger answer.
  SizeLimit known{1000, 0};
  EXPECT_EQ(learn_max_size({0, 0, 1600, 1000}, {0, 0, 1200, 1000}, known, kArea), std::nullopt);
  EXPECT_EQ(known, (SizeLimit{1000, 0}));
}

TEST(WindowFit, RequestsHonourTheLearntLimitsAndTheArea) {
  EXPECT_EQ(limit_request({0, 0, 1600, 1000}, {}, {1200, 0}, kArea), (Rect{200, 125, 1400, 875}));
  EXPECT_EQ(limit_request({100, 100, 900, 600}, {0, 800}, {}, kArea), (Rect{0, 0, 1280, 800}));
  EXPECT_EQ(limit_request({30, -20, 270, 220}, {}, {}, {0, 0, 300, 200}), (Rect{30, 0, 270, 200}));
  EXPECT_EQ(limit_request({10, 10, 10, 10}, {}, {}, kArea), (Rect{10, 10, 10, 10}));
}

TEST(WindowFit, FittedPercent) {
  EXPECT_EQ(fit_percent({726, 0, 1194, 1040}, kArea, 0.45), 100);
  EXPECT_EQ(fit_percent({0, 0, 234, 520}, kArea, 0.45), 50);
  EXPECT_EQ(fit_percent({0, 0, 0, 0}, kArea, 0.45), 100);
  EXPECT_EQ(fit_percent({0, 0, 1, 1}, kArea, 0.45), 1);
}

// Monitor span ---------------------------------------------------------------------------------

platform::MonitorRecord monitor(Rect rect, uint32_t scale = 100, std::optional<Rect> work = {}) {
  return {.handle = 0, .work = work.value_or(rect), .monitor = rect, .scale_percent = scale};
}

TEST(WindowFit, ContainSpans) {
  // Main window 600..1000, area 0..1920 unless a case says otherwise.
  struct Case {
    const char* name;
    bool resizable;
    int32_t x, w, mx, mw, ax, aw;
    Span want;
  } cases[] = {
      {"inside stays", true, 700, 200, 600, 400, 0, 1920, {700, 200}},
      {"right of it: shortest way in", false, 1500, 200, 600, 400, 0, 1920, {800, 200}},
      {"left of it", false, 0, 200, 600, 400, 0, 1920, {600, 200}},
      {"same length", false, 20, 400, 600, 400, 0, 1920, {600, 400}},
      {"longer: covers the main window", false, 0, 700, 600, 400, 0, 1920, {300, 700}},
      {"longer, already covering", false, 450, 700, 600, 400, 0, 1920, {450, 700}},
      {"longer, held inside the area", false, 0, 700, 100, 400, 200, 1720, {200, 700}},
      {"longer than the area, resizable: shrunk", true, 50, 3000, 600, 400, 0, 1920, {0, 1920}},
      {"longer than the area, fixed: at the area's start", false, 50, 3000, 600, 400, 0, 1920,
       {0, 3000}},
      {"area shorter than the main window", true, 50, 1200, 0, 1000, 100, 800, {100, 800}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(contain_span(c.resizable, c.x, c.w, c.mx, c.mw, c.ax, c.aw), c.want) << c.name;
  }
  EXPECT_EQ(contain_rect({1400, 100, 1800, 400}, {728, 0, 1192, 1032}, {0, 0, 1920, 1032}, true),
            (Rect{792, 100, 1192, 400}));
  EXPECT_EQ(contain_rect({0, 0, 1800, 1000}, {728, 0, 1192, 1032}, {0, 0, 1920, 1032}, false),
            (Rect{0, 0, 1800, 1000}));
}

TEST(MonitorSpan, TheSixCases) {
  const Rect a{0, 0, 1920, 1080};
  const Rect a_work{0, 0, 1920, 1040};
  struct Case {
    const char* what;
    std::vector<platform::MonitorRecord> monitors;
    Rect want;
  } cases[] = {
      {"side by side, a bottom taskbar on one",
       {monitor(a, 100, a_work), monitor({1920, 0, 3840, 1080})},
       {0, 0, 3840, 1040}},
      {"different scales: no span",
       {monitor(a, 100, a_work), monitor({1920, 0, 3840, 1080}, 150)},
       a_work},
      {"an L: the first straight pair wins",
       {monitor(a), monitor({1920, 0, 3840, 1080}), monitor({0, 1080, 1920, 2160})},
       {0, 0, 3840, 1080}},
      {"overlapping by less than half the smaller height",
       {monitor(a, 100, a_work), monitor({1920, 600, 3840, 1680})},
       a_work},
      {"a gap of 9 px", {monitor(a, 100, a_work), monitor({1929, 0, 3849, 1080})}, a_work},
      {"a gap of 8 px", {monitor(a), monitor({1928, 0, 3848, 1080})}, {0, 0, 3848, 1080}},
      {"a 20 px sliver is no hole",
       {monitor(a), monitor({1920, 0, 3840, 1060})},
       {0, 0, 3840, 1060}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(monitor_span_layout(c.monitors, 0), c.want) << c.what;
}

TEST(MonitorSpan, EdgesOfTheInput) {
  EXPECT_EQ(monitor_span_layout({}, 0), Rect{});
  const std::vector<platform::MonitorRecord> one{
      monitor({0, 0, 800, 600}, 100, Rect{0, 0, 800, 560})};
  EXPECT_EQ(monitor_span_layout(one, 5), (Rect{0, 0, 800, 560}));
  // Fourteen in a row: the group stops at twelve.
  std::vector<platform::MonitorRecord> row;
  for (int32_t i = 0; i < 14; ++i)
    row.push_back(monitor({i * 100, 0, i * 100 + 100, 100}));
  EXPECT_EQ(monitor_span_layout(row, 0), (Rect{0, 0, 1200, 100}));
  // Stacked, the window on the lower one.
  const std::vector<platform::MonitorRecord> stacked{
      monitor({0, -1080, 1920, 0}), monitor({0, 0, 1920, 1080}, 100, Rect{0, 0, 1920, 1040})};
  EXPECT_EQ(monitor_span_layout(stacked, 1), (Rect{0, -1080, 1920, 1040}));
}

}  // namespace
}  // namespace kestrovan::apps
