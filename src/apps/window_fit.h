// The arithmetic of fitting the streamed window to the viewer's screen: the target rectangle for
// a viewport, the aspect and cover tests, the full-screen test, the edge a drag moved, snapping a
// dragged rectangle to the viewer's shape, and learning the smallest and largest size an app
// accepts. Pure functions of their arguments; any thread.
//
// Rounding: `round` is to the nearest integer with halves away from zero, `floor` toward minus
// infinity; a floating result becomes an i32 saturating (NaN gives 0). Halving a difference is
// integer division truncating toward zero.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "apps/games.h"
#include "platform/rect.h"
#include "protocol/viewport.h"

namespace kestrovan::apps {

using platform::Rect;

// The viewer aspect when the viewport has no size.
inline constexpr double kDefaultViewerAspect = 1.6;
// The smaller side a scaled-down window keeps at least.
inline constexpr double kMinScaledSide = 240.0;

// A floating value as an i32: NaN 0, beyond the range its bounds.
int32_t saturate_to_i32(double v);
// floor and round (halves away from zero) into i32, saturating.
int32_t floor_to_i32(double v);
int32_t round_to_i32(double v);

// width / height, or 1.6 when either is 0.
double viewer_aspect(uint32_t width, uint32_t height);

// The largest rectangle of the viewer's shape in `area`, centred, scaled by the viewport's scale
// percent (clamped to 25..400 %), at most the area's size unless the 240-pixel smaller side of a
// scaled-down window makes it larger.
Rect viewer_target_rect(const Rect& area, const protocol::Viewport& viewport);

// Whether a rectangle has the viewer's shape, within a pixel either way.
bool matches_aspect(const Rect& r, double aspect);
// Whether `frame` covers `monitor` (of positive size) within 2 pixels on every side.
bool covers_monitor(const Rect& frame, const Rect& monitor);

// What the full-screen test needs of a window.
struct PlacementFacts {
  Rect frame;
  Rect monitor;
  bool has_caption = false;  // both WS_CAPTION bits
  bool resizable = false;    // WS_THICKFRAME
  bool topmost = false;
  bool maximized = false;
  bool presentation = false;  // in front, with a Direct3D program in exclusive full screen
};
bool is_full_screen(const std::optional<PlacementFacts>& facts);

// Why the window keeps its own size.
struct FullScreen {
  bool operator==(const FullScreen&) const = default;
};
struct NeverResize {
  bool operator==(const NeverResize&) const = default;
};
using KeepReason = std::variant<FullScreen, GameReason, NeverResize>;
// NeverResize when set, else FullScreen when the facts pass the test, else the base reason.
std::optional<KeepReason> keep_reason_now(bool never_resize,
                                          const std::optional<PlacementFacts>& facts,
                                          const std::optional<GameReason>& base);

// Drag-edge codes: which edge or corner of the window a drag moved.
enum DragEdge : uint8_t {
  kDragLeft = 0,
  kDragRight = 1,
  kDragTop = 2,
  kDragBottom = 3,
  kDragTopLeft = 4,
  kDragTopRight = 5,
  kDragBottomLeft = 6,
  kDragBottomRight = 7,
  kDragNone = 8,  // a move, or not from a drag
};
uint8_t drag_edge(const Rect& start, const Rect& end);
// `r` reshaped to `aspect` keeping the edges the drag did not move, scaled into the area's size
// (smaller side at least 240), then moved inside the area.
Rect snap_to_aspect(const Rect& r, double aspect, uint8_t code, const Rect& area);

// A size pair learnt from the app; 0 is unknown.
struct SizeLimit {
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const SizeLimit&) const = default;
};
// The app made its window larger than asked: raises `min` and answers the request that honours
// it, unless nothing was learnt or the request is what the app already shows.
std::optional<Rect> learn_min_size(const Rect& asked,
                                   const Rect& actual,
                                   SizeLimit& min,
                                   const Rect& area);
// The app made its window clearly smaller than asked (by more than 24 pixels, keeping at least
// 200 pixels and a quarter of the request): lowers `max` and answers the request that honours it.
std::optional<Rect> learn_max_size(const Rect& asked,
                                   const Rect& actual,
                                   SizeLimit& max,
                                   const Rect& area);
// A request adjusted to the learnt limits: scaled down about its centre to the max size, then up
// to the min size (never beyond the area), each step moved inside the area.
Rect limit_request(const Rect& requested,
                   const SizeLimit& min,
                   const SizeLimit& max,
                   const Rect& area);

// How large `frame` is against the viewer-shaped size that fits `area`, in percent (1..65535);
// 100 when either has no size.
uint16_t fit_percent(const Rect& frame, const Rect& area, double aspect);

// "{}x{} at {},{}".
std::string rect_text(const Rect& r);

// One axis of moving another window of the app over its main window: a window no longer than
// the main one is moved the shortest way into it; a longer one (shrunk to the area when it is
// resizable and longer than the area) covers the main window and stays within the area.
struct Span {
  int32_t position = 0;
  int32_t length = 0;
  bool operator==(const Span&) const = default;
};
Span contain_span(bool resizable,
                  int32_t x,
                  int32_t w,
                  int32_t mx,
                  int32_t mw,
                  int32_t ax,
                  int32_t aw);
// `contain_span` on both axes of the window's frame, the main frame and the area.
Rect contain_rect(const Rect& frame, const Rect& main, const Rect& area, bool resizable);

}  // namespace kestrovan::apps
