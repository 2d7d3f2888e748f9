#include "ui/browser_watch.h"

#include <algorithm>

namespace kestrovan::ui {
namespace {

using std::chrono::seconds;

// Whole seconds from `from` to `now` (0 when `now` is earlier).
int64_t bw_whole_seconds(platform::SteadyTime from, platform::SteadyTime now) {
  return now < from ? 0 : std::chrono::duration_cast<seconds>(now - from).count();
}

}  // namespace

BrowserStep browser_watch_decide(const BrowserWatch& watch,
                                 platform::SteadyTime now,
                                 const BrowserTickFacts& facts) {
  const bool stable = facts.candidate && facts.stable_for >= kBrowserStableFor;
  if (!watch.first_move) {
    if (stable)
      return BrowserStep::Move;
    const platform::SteadyTime start = watch.start.value_or(now);
    return bw_whole_seconds(start, now) > 19 ? BrowserStep::Stop : BrowserStep::Wait;
  }
  const bool first_old = now - *watch.first_move >= seconds(6);
  const bool recent = watch.last_move && bw_whole_seconds(*watch.last_move, now) < 2;
  if (watch.moves >= kBrowserMovesAtMost || first_old)
    return BrowserStep::Stop;
  if (facts.covered)
    return stable ? BrowserStep::Move : BrowserStep::Wait;
  if (recent)
    return BrowserStep::Wait;
  if (facts.candidate && watch.moves == 1)
    return stable ? BrowserStep::Move : BrowserStep::Wait;
  return BrowserStep::Stop;
}

WindowCorner beside_browser_corner(const platform::Rect& self,
                                   const platform::Rect& browser,
                                   const platform::Rect& work) {
  const int64_t w = self.width();
  const int64_t h = self.height();
  const int64_t room_right = int64_t{work.right} - browser.right;
  const int64_t room_left = int64_t{browser.left} - work.left;
  int64_t x = 0;
  if (room_right >= w && room_right >= room_left)
    x = browser.right;
  else if (room_left >= w)
    x = browser.left - w;
  else
    x = work.right - w;
  x = std::max<int64_t>(std::min<int64_t>(x, work.right - w), work.left);
  const int64_t y = std::max<int64_t>(std::min<int64_t>(self.top, work.bottom - h), work.top);
  return {static_cast<int32_t>(x), static_cast<int32_t>(y)};
}

bool rects_overlap(const platform::Rect& a, const platform::Rect& b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

}  // namespace kestrovan::ui
