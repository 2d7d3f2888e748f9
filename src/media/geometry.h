// The geometry under capture, occlusion, input and window fitting: set operations on `Rect`, the
// hatch painted over parts of the capture area the app's windows leave uncovered, fitting a
// rectangle into bounds, overlap shares, the overhang test, the mapping of a screen point to
// absolute mouse coordinates, and the loops that collect monitors and top-level windows. Pure
// functions of their arguments, except the two collectors, which ask the desktop family.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop.h"
#include "platform/outcome.h"
#include "platform/rect.h"
#include "platform/window_queries.h"

namespace kestrovan::media {

using platform::MonitorId;
using platform::Rect;
using platform::WindowId;

// {max of lefts, max of tops, min of rights, min of bottoms}; callers test it for emptiness.
Rect intersection(const Rect& a, const Rect& b);
// The parts of `a` outside `b`: the non-empty ones of top, bottom, left, right, in that order;
// `a` itself when they do not intersect, nothing when `b` covers `a`.
std::vector<Rect> rect_minus(const Rect& a, const Rect& b);
// The parts of `r` outside every rectangle of `cut`, cut away one after the other.
std::vector<Rect> subtract_rects(const Rect& r, std::span<const Rect> cut);

// A rectangle with a flag telling whether it is one of the app's own windows.
struct FlaggedRect {
  Rect rect;
  bool own = false;
};
// The parts of `area` that neither `window` nor a rectangle of `others` flagged own covers;
// empty when the area lies inside the window.
std::vector<Rect> uncovered_parts(const Rect& area,
                                  const Rect& window,
                                  std::span<const FlaggedRect> others);
// The rectangles flagged own, and those flagged not own, in list order.
std::vector<Rect> own_rects(std::span<const FlaggedRect> list);
std::vector<Rect> other_rects(std::span<const FlaggedRect> list);

// One window above the app's main window (capture area): its handle, its frame and whether it is
// one of the app's own.
struct WindowAbove {
  WindowId window = 0;
  Rect frame;
  bool own = false;
};
// The frames of the app's own windows, and their (handle, frame) pairs, in list order.
std::vector<Rect> own_window_frames(std::span<const WindowAbove> list);
std::vector<std::pair<WindowId, Rect>> own_window_pairs(std::span<const WindowAbove> list);

// The hatch colours (BGRA stored little-endian: 0xAARRGGBB).
inline constexpr uint32_t kHatchLight = 0xFF585860;
inline constexpr uint32_t kHatchDark = 0xFF404048;
// Paints diagonal grey stripes over each rectangle (canvas coordinates, clipped to the canvas):
// pixel (x, y) is kHatchLight where ((x + y) AND 12) is 0, else kHatchDark, so stripes line up
// across neighbouring rectangles. `pixels` is BGRA with rows of exactly width x 4 bytes; rows it
// does not hold are left alone.
void paint_hatch(std::span<uint8_t> pixels,
                 uint32_t width,
                 uint32_t height,
                 std::span<const Rect> rects);

// Moves `r` into `bounds`, axis by axis: a rectangle wider than the bounds goes to their left
// (top) edge and, with `shrink`, takes their width (height); one that fits keeps its size and is
// slid inside.
Rect fit_rect(const Rect& r, const Rect& bounds, bool shrink);
// Scales `r` down about its centre to at most max_width x max_height (a limit of 0 or less is
// none), then fits it into `bounds` without shrinking.
Rect shrink_rect_to_fit(const Rect& r, int32_t max_width, int32_t max_height, const Rect& bounds);
// Scales `r` up about its centre to at least min_width x min_height, never beyond the bounds'
// size, then fits it into `bounds` without shrinking.
Rect grow_rect_to_min(const Rect& r, int32_t min_width, int32_t min_height, const Rect& bounds);
// The share of b's area that `a` covers, 0..1; 0 when b is empty or they do not meet.
double overlap_fraction(const Rect& a, const Rect& b);
// Whether `a` reaches past `b` on any side: by more than 0 px when strict, by 5 px or more when
// not. False when either is empty.
bool rect_overhangs(const Rect& a, const Rect& b, bool strict);
// The absolute mouse coordinates (0..65535 each) of a screen point over `area`: the first pixel
// column and row map to 0, the last to 65535, points outside to the nearest edge.
std::pair<uint32_t, uint32_t> point_to_absolute(int32_t x, int32_t y, const Rect& area);

// Element 0, then element i + 1 for each bit i (mod 32) of `mask` set among bits 0 .. n - 2.
template <class T>
std::vector<T> monitors_by_mask(std::span<const T> list, uint32_t mask) {
  std::vector<T> out;
  if (list.empty())
    return out;
  out.push_back(list[0]);
  for (size_t i = 0; i + 1 < list.size(); ++i) {
    if (mask & (uint32_t{1} << (i % 32)))
      out.push_back(list[i + 1]);
  }
  return out;
}

// One monitor as collect_monitors records it.
struct MonitorEntry {
  Rect rect;  // the whole monitor, not its work area
  MonitorId handle = 0;
  bool primary = false;
  bool operator==(const MonitorEntry&) const = default;
};
// Appends every monitor whose information can be read; one that cannot be read is skipped.
void collect_monitors(std::vector<MonitorEntry>& out);
// Appends every top-level window, top of the z-order first; the enumeration's failure, if any,
// after the windows listed before it.
std::optional<platform::SysError> collect_window_handles(std::vector<WindowId>& out);

// The intersection with its width and height each rounded down to an even number; none when it
// is narrower or lower than 2 pixels.
std::optional<Rect> rect_intersect(const Rect& a, const Rect& b);
// "{width}x{height} at {left},{top}", or "none" (one copy, core's).
using platform::describe_rect;

}  // namespace kestrovan::media
