// The capture area when the app's picture is cut out of a monitor's duplication: the main window
// together with the app's own windows above it (menus, drop-down lists, tool windows, dialogs),
// held so that it does not shrink at every flicker; the walk down the z-order that finds those
// windows; when that list must be made again; and whether the window's own frame fits the window.
// All rectangles are in screen coordinates. Everything runs on the capture thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "media/app_window.h"
#include "media/geometry.h"
#include "platform/capture.h"
#include "platform/clock.h"

namespace kestrovan::media {

// A smaller area is given out only once it has been wanted this long with the window in place.
inline constexpr std::chrono::milliseconds kAreaShrinkHold{1500};
// The list of windows above the main window is made again at least this often.
inline constexpr std::chrono::milliseconds kOverListFresh{100};
// The z-order walk looks at no more windows than this.
inline constexpr int kMaxWindowsWalked = 4096;

struct AreaHold {
  std::optional<platform::SteadyTime> since;  // a smaller area has been wanted since then
  std::optional<Rect> area;                   // the area last given out
  std::optional<Rect> window;                 // the window rectangle it was made for
};

// Other programs' windows over the app: those last reported (handle and process), and the test
// of which windows are the app's.
struct OtherWindowsCover {
  std::vector<std::pair<WindowId, uint32_t>> reported;
  AppWindowTest test;
};

// The area from the window cut to the monitor, grown by the app's windows over it that touch
// the monitor and cut again, with width and height made even; none below 2 pixels either way
// (the hold is then cleared). It grows at once, follows a moved or resized window at once, and
// shrinks only after the smaller area has been wanted for 1.5 s.
std::optional<Rect> capture_area(AreaHold& hold,
                                 const Rect& window,
                                 std::span<const Rect> app_windows_over,
                                 const Rect& monitor,
                                 platform::SteadyTime now);

// The windows above the main window that are shown (visible, not minimised, not transparent to
// the mouse, not cloaked) and touch the monitor, topmost first, each with whether it is the
// app's. The walk stops at the main window, at the end of the list, after a window whose
// successor cannot be read, or after 4096 windows.
std::vector<WindowAbove> windows_above_main(OtherWindowsCover& cover,
                                            const Rect& window,
                                            const Rect& monitor);
// The frames of the app's own ones among them, in the same order.
std::vector<Rect> app_windows_over(OtherWindowsCover& cover,
                                   const Rect& window,
                                   const Rect& monitor);

// When the list made at `last` for a window rectangle must be made again: the window moved or
// changed size, or 100 ms have passed (a clock that went back counts as 0 ms). No list is stale.
bool over_list_stale(const Rect& window,
                     platform::SteadyTime now,
                     const std::optional<std::pair<platform::SteadyTime, Rect>>& last);

// A size mismatch of the window's own frame, as last logged.
struct FrameMismatch {
  uint32_t frame_width = 0, frame_height = 0;
  int32_t window_width = 0, window_height = 0;
  bool operator==(const FrameMismatch&) const = default;
};

// The window's own frame when its size is the window's (the last mismatch is then cleared);
// else none, logging the mismatch at INFO once until it changes.
const platform::Texture* usable_window_frame(const Rect& window,
                                             std::optional<FrameMismatch>& last_mismatch,
                                             const platform::Texture* frame,
                                             uint32_t frame_width,
                                             uint32_t frame_height);

// The rectangles of `first`, then of `second`, moved so that the area's top-left is the origin.
std::vector<Rect> rects_relative_to_area(const Rect& area,
                                         std::span<const Rect> first,
                                         std::span<const Rect> second);

}  // namespace kestrovan::media
