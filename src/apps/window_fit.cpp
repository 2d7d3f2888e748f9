#include "apps/window_fit.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "media/geometry.h"
#include "protocol/protocol_helpers.h"

namespace kestrovan::apps {
namespace {

// The cover and full-screen tests forgive this many pixels on each side (frames of some apps
// stop just short of the monitor's edges).
constexpr int64_t kCoverSlack = 2;
// A window shrunk by no more than this is taken as its own rounding, not as a max size.
constexpr int32_t kMaxSizeSlack = 24;
// A window smaller than this, or than a quarter of the request, did not refuse the size: it is
// in some other state (minimised, collapsing), and teaches nothing.
constexpr int32_t kMaxSizeFloor = 200;

int32_t clamp_i32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// A rectangle from its left, top, width and height, each edge saturating.
Rect rect_at(int64_t left, int64_t top, int64_t width, int64_t height) {
  return {clamp_i32(left), clamp_i32(top), clamp_i32(left + width), clamp_i32(top + height)};
}

// A width x height rectangle centred in (or on) `r`.
Rect centred_on(const Rect& r, int64_t width, int64_t height) {
  return rect_at(r.left + (r.width() - width) / 2, r.top + (r.height() - height) / 2, width,
                 height);
}

// A start clamped to lo .. hi - length; lo when the room is smaller than the length.
int64_t clamp_start(int64_t start, int64_t length, int64_t lo, int64_t hi) {
  if (hi - lo < length)
    return lo;
  return std::clamp(start, lo, hi - length);
}

Rect resized_in(const Rect& r, int64_t width, int64_t height, const Rect& area) {
  const int64_t left = clamp_start(r.left + (r.width() - width) / 2, width, area.left, area.right);
  const int64_t top = clamp_start(r.top + (r.height() - height) / 2, height, area.top, area.bottom);
  return rect_at(left, top, width, height);
}

double ratio(int64_t a, int64_t b) {
  return static_cast<double>(a) / static_cast<double>(b);
}

}  // namespace

int32_t saturate_to_i32(double v) {
  if (std::isnan(v))
    return 0;
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min()))
    return std::numeric_limits<int32_t>::min();
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max()))
    return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(v);
}

int32_t floor_to_i32(double v) {
  return saturate_to_i32(std::floor(v));
}

int32_t round_to_i32(double v) {
  return saturate_to_i32(std::round(v));  // std::round rounds halves away from zero
}

double viewer_aspect(uint32_t width, uint32_t height) {
  if (width == 0 || height == 0)
    return kDefaultViewerAspect;
  return static_cast<double>(width) / static_cast<double>(height);
}

Rect viewer_target_rect(const Rect& area, const protocol::Viewport& viewport) {
  const double a = viewer_aspect(viewport.width, viewport.height);
  const double aw = static_cast<double>(area.width());
  const double ah = static_cast<double>(area.height());
  int64_t w = 0, h = 0;
  if (aw / ah > a) {
    w = floor_to_i32(a * ah);
    h = area.height();
  } else {
    w = area.width();
    h = floor_to_i32(aw / a);
  }
  const double s = protocol::viewport_scale_factor(viewport);
  if (std::abs(s - 1.0) < std::numeric_limits<double>::epsilon())
    return centred_on(area, w, h);
  const double k = std::min({aw / (static_cast<double>(w) * s), ah / (static_cast<double>(h) * s), 1.0});
  double sw = static_cast<double>(w) * s * k;
  double sh = static_cast<double>(h) * s * k;
  const double m = kMinScaledSide / std::min(sw, sh);
  if (m > 1) {
    sw *= m;
    sh *= m;
  }
  return centred_on(area, floor_to_i32(sw), floor_to_i32(sh));
}

bool matches_aspect(const Rect& r, double a) {
  const double w = static_cast<double>(r.width());
  const double h = static_cast<double>(r.height());
  return std::abs(w - a * h) <= 1 + a || std::abs(h - w / a) <= 1 / a + 1;
}

bool covers_monitor(const Rect& frame, const Rect& monitor) {
  return !monitor.empty() && frame.left <= monitor.left + kCoverSlack &&
         frame.top <= monitor.top + kCoverSlack && frame.right >= monitor.right - kCoverSlack &&
         frame.bottom >= monitor.bottom - kCoverSlack;
}

bool is_full_screen(const std::optional<PlacementFacts>& facts) {
  if (!facts)
    return false;
  if (facts->presentation)
    return true;
  return !(facts->resizable && facts->maximized) && covers_monitor(facts->frame, facts->monitor) &&
         (!facts->has_caption || (facts->topmost && !facts->resizable));
}

std::optional<KeepReason> keep_reason_now(bool never_resize,
                                          const std::optional<PlacementFacts>& facts,
                                          const std::optional<GameReason>& base) {
  if (never_resize)
    return NeverResize{};
  if (is_full_screen(facts))
    return FullScreen{};
  if (base)
    return *base;
  return std::nullopt;
}

uint8_t drag_edge(const Rect& s, const Rect& e) {
  if (s.width() == e.width() && s.height() == e.height())
    return kDragNone;
  const bool left_kept = s.left == e.left;
  const bool right_moved = s.right != e.right;
  const bool top_kept = s.top == e.top;
  const bool bottom_changed = s.bottom != e.bottom;
  const bool both = left_kept && right_moved;
  const bool one = left_kept != right_moved;
  if (!bottom_changed) {
    if (both)
      return top_kept ? kDragRight : kDragTopRight;
    if (one)
      return top_kept ? kDragNone : kDragTop;
    return top_kept ? kDragLeft : kDragTopLeft;
  }
  if (both)
    return top_kept ? kDragBottomRight : kDragRight;
  if (one)
    return top_kept ? kDragBottom : kDragNone;
  return top_kept ? kDragBottomLeft : kDragLeft;
}

Rect snap_to_aspect(const Rect& r, double a, uint8_t code, const Rect& area) {
  double w = static_cast<double>(r.width());
  double h = static_cast<double>(r.height());
  switch (code) {
    case kDragLeft:
    case kDragRight:
      h = w / a;
      break;
    case kDragTop:
    case kDragBottom:
      w = a * h;
      break;
    case kDragNone:
      w = std::sqrt(w * h * a);
      h = w / a;
      break;
    default:  // the corners follow the side that moved more
      if (a < w / h)
        h = w / a;
      else
        w = a * h;
      break;
  }
  const double k = std::min(
      {static_cast<double>(area.width()) / w, static_cast<double>(area.height()) / h, 1.0});
  w *= k;
  h *= k;
  const double m = kMinScaledSide / std::min(w, h);
  if (m > 1) {
    w *= m;
    h *= m;
  }
  const int64_t width = round_to_i32(w);
  const int64_t height = round_to_i32(h);
  int64_t left = r.left;
  int64_t top = r.top;
  if (code == kDragNone) {
    left = r.left + (r.width() - width) / 2;
    top = r.top + (r.height() - height) / 2;
  } else {
    if (code == kDragLeft || code == kDragTopLeft || code == kDragBottomLeft)
      left = int64_t{r.right} - width;
    if (code == kDragTop || code == kDragTopLeft || code == kDragTopRight)
      top = int64_t{r.bottom} - height;
  }
  return media::fit_rect(rect_at(left, top, width, height), area, false);
}

std::optional<Rect> learn_min_size(const Rect& asked,
                                   const Rect& actual,
                                   SizeLimit& min,
                                   const Rect& area) {
  const SizeLimit before = min;
  if (asked.width() < actual.width())
    min.width = std::max<int32_t>(min.width, clamp_i32(actual.width()));
  if (asked.height() < actual.height())
    min.height = std::max<int32_t>(min.height, clamp_i32(actual.height()));
  if (min == before)
    return std::nullopt;
  Rect request = asked;
  if (!asked.empty()) {
    const double t =
        std::max({ratio(min.width, asked.width()), ratio(min.height, asked.height()), 1.0});
    const int64_t width =
        std::min<int64_t>(round_to_i32(static_cast<double>(asked.width()) * t), area.width());
    const int64_t height =
        std::min<int64_t>(round_to_i32(static_cast<double>(asked.height()) * t), area.height());
    request = media::fit_rect(centred_on(asked, width, height), area, false);
  }
  if (request == actual)
    return std::nullopt;
  return request;
}

namespace {

// The new max of one axis, or the old one when the app's answer teaches nothing.
int32_t learnt_max(int32_t old_max, int64_t asked, int64_t actual) {
  if (actual + kMaxSizeSlack >= asked || (old_max > 0 && actual >= old_max) ||
      4 * actual < asked || actual < kMaxSizeFloor)
    return old_max;
  return clamp_i32(actual);
}

}  // namespace

std::optional<Rect> learn_max_size(const Rect& asked,
                                   const Rect& actual,
                                   SizeLimit& max,
                                   const Rect& area) {
  const SizeLimit before = max;
  max.width = learnt_max(max.width, asked.width(), actual.width());
  max.height = learnt_max(max.height, asked.height(), actual.height());
  if (max == before)
    return std::nullopt;
  double t = 1;
  if (max.width > 0 && asked.width() > 0 && ratio(max.width, asked.width()) < t)
    t = ratio(max.width, asked.width());
  if (max.height > 0 && asked.height() > 0 && ratio(max.height, asked.height()) < t)
    t = ratio(max.height, asked.height());
  Rect request = asked;
  if (asked.width() >= 1 && asked.height() >= 1 && t < 1) {
    const int64_t width = std::max(1, round_to_i32(static_cast<double>(asked.width()) * t));
    const int64_t height = std::max(1, round_to_i32(static_cast<double>(asked.height()) * t));
    request = media::fit_rect(centred_on(asked, width, height), area, false);
  }
  if (request == actual)
    return std::nullopt;
  return request;
}

Rect limit_request(const Rect& requested,
                   const SizeLimit& min,
                   const SizeLimit& max,
                   const Rect& area) {
  Rect r = requested;
  {
    const int64_t w = std::max<int64_t>(r.width(), 1);
    const int64_t h = std::max<int64_t>(r.height(), 1);
    double m = 1;
    if (max.width > 0 && ratio(max.width, w) < m)
      m = ratio(max.width, w);
    if (max.height > 0 && ratio(max.height, h) < m)
      m = ratio(max.height, h);
    if (m < 1) {
      const int64_t nw = std::max(1, round_to_i32(static_cast<double>(w) * m));
      const int64_t nh = std::max(1, round_to_i32(static_cast<double>(h) * m));
      const int64_t left = clamp_start(r.left + (w - nw) / 2, nw, area.left, area.right);
      const int64_t top = clamp_start(r.top + (h - nh) / 2, nh, area.top, area.bottom);
      r = rect_at(left, top, nw, nh);
    }
  }
  if (!r.empty()) {
    const double t = std::max({min.width > 0 ? ratio(min.width, r.width()) : 0.0,
                               min.height > 0 ? ratio(min.height, r.height()) : 0.0, 1.0});
    const int64_t nw =
        std::min<int64_t>(round_to_i32(static_cast<double>(r.width()) * t), area.width());
    const int64_t nh =
        std::min<int64_t>(round_to_i32(static_cast<double>(r.height()) * t), area.height());
    r = resized_in(r, nw, nh, area);
  }
  return r;
}

uint16_t fit_percent(const Rect& frame, const Rect& area, double a) {
  int64_t fw = 0, fh = 0;
  if (ratio(area.width(), area.height()) > a) {
    fw = floor_to_i32(a * static_cast<double>(area.height()));
    fh = area.height();
  } else {
    fw = area.width();
    fh = floor_to_i32(static_cast<double>(area.width()) / a);
  }
  if (fw <= 0 || fh <= 0 || frame.empty())
    return 100;
  const double p = std::max(ratio(frame.width(), fw), ratio(frame.height(), fh)) * 100;
  return static_cast<uint16_t>(std::clamp(round_to_i32(p), 1, 65535));
}

std::string rect_text(const Rect& r) {
  return fmt::format("{}x{} at {},{}", r.width(), r.height(), r.left, r.top);
}

namespace {

// std::clamp that tolerates an empty range (it then keeps to its lower end).
int64_t clamp_to(int64_t v, int64_t lo, int64_t hi) {
  return std::max(lo, std::min(v, hi));
}

}  // namespace

Span contain_span(bool resizable,
                  int32_t x,
                  int32_t w,
                  int32_t mx,
                  int32_t mw,
                  int32_t ax,
                  int32_t aw) {
  if (w <= mw)
    return {static_cast<int32_t>(clamp_to(x, mx, int64_t{mx} + mw - w)), w};
  const int32_t length = resizable && aw < w ? aw : w;
  if (length >= aw)
    return {ax, length};
  int64_t position = clamp_to(x, int64_t{mx} + mw - length, mx);
  position = clamp_to(position, ax, int64_t{ax} + aw - length);
  return {static_cast<int32_t>(position), length};
}

Rect contain_rect(const Rect& frame, const Rect& main, const Rect& area, bool resizable) {
  auto len = [](int64_t v) { return static_cast<int32_t>(v); };
  const Span h = contain_span(resizable, frame.left, len(frame.width()), main.left,
                              len(main.width()), area.left, len(area.width()));
  const Span v = contain_span(resizable, frame.top, len(frame.height()), main.top,
                              len(main.height()), area.top, len(area.height()));
  return Rect{h.position, v.position, h.position + h.length, v.position + v.length};
}

}  // namespace kestrovan::apps
