// Keeping the window that shows the pairing code beside the browser the user just opened: the
// watch's record, the decision of one tick and where the window goes. Pure computations; the
// setup window reads the desktop and moves itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/rect.h"

namespace kestrovan::ui {

// The other program's window last seen in front, its rectangle, and since when it has been in
// front with that rectangle.
struct BrowserCandidate {
  platform::WindowId window = 0;
  platform::Rect rect;
  std::optional<platform::SteadyTime> since;
};

struct BrowserWatch {
  std::optional<platform::SteadyTime> start;  // unset while the watch does not run
  std::optional<platform::SteadyTime> first_move;
  std::optional<platform::SteadyTime> last_move;
  BrowserCandidate candidate;
  uint32_t moves = 0;
};

inline constexpr uint32_t kBrowserWatchPeriodMs = 250;
inline constexpr auto kBrowserStableFor = std::chrono::milliseconds(750);
inline constexpr uint32_t kBrowserMovesAtMost = 4;

// What one tick sees: whether another program's window is in front, how long it has kept still
// there, and whether it covers the code window.
struct BrowserTickFacts {
  bool candidate = false;
  std::chrono::nanoseconds stable_for{0};
  bool covered = false;
};

enum class BrowserStep : uint8_t { Wait, Move, Stop };

BrowserStep browser_watch_decide(const BrowserWatch& watch,
                                 platform::SteadyTime now,
                                 const BrowserTickFacts& facts);

// Where the window (`self`, its current rectangle) goes beside the browser `browser` inside the
// work area: right of it, else left of it, else at the work area's right edge; its top kept
// inside the work area. The top-left corner.
struct WindowCorner {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const WindowCorner&) const = default;
};
WindowCorner beside_browser_corner(const platform::Rect& self,
                                   const platform::Rect& browser,
                                   const platform::Rect& work);

// Whether two rectangles share an area (touching edges do not count).
bool rects_overlap(const platform::Rect& a, const platform::Rect& b);

}  // namespace kestrovan::ui
