#include "ui/browser_watch.h"

#include <gtest/gtest.h>

namespace kestrovan::ui {
namespace {

using namespace std::chrono_literals;
using platform::Rect;
using platform::SteadyTime;

const SteadyTime kT0 = SteadyTime{} + 100h;

TEST(BrowserWatchDecision, FollowsTheRulesOfOneTick) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> first_move;  // since the start
    std::optional<std::chrono::milliseconds> last_move;
    uint32_t moves;
    std::chrono::milliseconds now;  // since the start
    BrowserTickFacts facts;
    BrowserStep want;
  } cases[] = {
      {"nothing yet", {}, {}, 0, 1s, {}, BrowserStep::Wait},
      {"a browser still moving", {}, {}, 0, 2s, {true, 500ms, false}, BrowserStep::Wait},
      {"a browser still for 0.75 s", {}, {}, 0, 2s, {true, 750ms, false}, BrowserStep::Move},
      {"19.9 s of nothing", {}, {}, 0, 19900ms, {}, BrowserStep::Wait},
      {"20 s of nothing", {}, {}, 0, 20s, {}, BrowserStep::Stop},
      {"covered again and still", 0ms, 0ms, 1, 1s, {true, 1s, true}, BrowserStep::Move},
      {"covered again, moving", 0ms, 0ms, 1, 1s, {true, 100ms, true}, BrowserStep::Wait},
      {"just moved, not covered", 0ms, 0ms, 1, 1900ms, {true, 1s, false}, BrowserStep::Wait},
      {"2 s after one move, a browser", 0ms, 0ms, 1, 2s, {true, 1s, false}, BrowserStep::Move},
      {"2 s after two moves", 0ms, 0ms, 2, 2s, {true, 1s, false}, BrowserStep::Stop},
      {"2 s after one move, nothing", 0ms, 0ms, 1, 2s, {}, BrowserStep::Stop},
      {"four moves made", 0ms, 1s, 4, 2s, {true, 1s, true}, BrowserStep::Stop},
      {"6 s after the first", 0ms, 5s, 3, 6s, {true, 1s, true}, BrowserStep::Stop},
  };
  for (const auto& c : cases) {
    BrowserWatch watch;
    watch.start = kT0;
    if (c.first_move)
      watch.first_move = kT0 + *c.first_move;
    if (c.last_move)
      watch.last_move = kT0 + *c.last_move;
    watch.moves = c.moves;
    EXPECT_EQ(browser_watch_decide(watch, kT0 + c.now, c.facts), c.want) << c.name;
  }
}

TEST(BrowserWatchPlacement, RightOfTheBrowserElseLeftElseTheRightEdge) {
  const Rect work{0, 0, 1920, 1040};
  const Rect self{800, 300, 1200, 700};  // 400 x 400
  struct Case {
    const char* name;
    Rect browser;
    Rect self;
    WindowCorner want;
  } cases[] = {
      {"room on the right", {100, 0, 1000, 900}, self, {1000, 300}},
      {"more room on the left", {1000, 0, 1700, 900}, self, {600, 300}},
      {"the same room on both sides", {460, 0, 1460, 900}, self, {1460, 300}},
      {"maximized: the right edge", {0, 0, 1920, 1040}, self, {1520, 300}},
      {"below the work area: moved up", {100, 0, 1000, 900}, {800, 900, 1200, 1300}, {1000, 640}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(beside_browser_corner(c.self, c.browser, work), c.want) << c.name;
  EXPECT_TRUE(rects_overlap({0, 0, 10, 10}, {9, 9, 20, 20}));
  EXPECT_FALSE(rects_overlap({0, 0, 10, 10}, {10, 0, 20, 10}));  // touching edges only
}

}  // namespace
}  // namespace kestrovan::ui
