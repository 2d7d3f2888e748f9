#include "media/geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "platform/services.h"

namespace kestrovan::media {
namespace {

int32_t saturate(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// A scaled size: rounded half away from zero, saturated to 32 bits (NaN as 0), at least 1.
int64_t scaled(int64_t size, double s) {
  const double v = std::round(static_cast<double>(size) * s);
  int64_t out = 0;
  if (!std::isnan(v)) {
    out = v >= static_cast<double>(std::numeric_limits<int32_t>::max())
              ? std::numeric_limits<int32_t>::max()
          : v <= static_cast<double>(std::numeric_limits<int32_t>::min())
              ? std::numeric_limits<int32_t>::min()
              : static_cast<int64_t>(v);
  }
  return std::max<int64_t>(out, 1);
}

// One axis of fit_rect: the new start and length.
std::pair<int64_t, int64_t> fit_axis(int64_t start,
                                     int64_t length,
                                     int64_t lo,
                                     int64_t hi,
                                     bool shrink) {
  const int64_t room = hi - lo;
  if (length > room)
    return {lo, shrink ? room : length};
  return {std::clamp(start, lo, hi - length), length};
}

// Centres a w x h rectangle on r, then fits it into bounds without shrinking.
Rect centred(const Rect& r, int64_t w, int64_t h, const Rect& bounds) {
  const int64_t left = r.left + (r.width() - w) / 2;
  const int64_t top = r.top + (r.height() - h) / 2;
  return fit_rect({saturate(left), saturate(top), saturate(left + w), saturate(top + h)}, bounds,
                  false);
}

}  // namespace

Rect intersection(const Rect& a, const Rect& b) {
  return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
          std::min(a.bottom, b.bottom)};
}

std::vector<Rect> rect_minus(const Rect& a, const Rect& b) {
  const Rect i = intersection(a, b);
  if (i.empty())
    return {a};
  const Rect candidates[] = {
      {a.left, a.top, a.right, i.top},        // top
      {a.left, i.bottom, a.right, a.bottom},  // bottom
      {a.left, i.top, i.left, i.bottom},      // left
      {i.right, i.top, a.right, i.bottom},    // right
  };
  std::vector<Rect> out;
  for (const Rect& c : candidates) {
    if (!c.empty())
      out.push_back(c);
  }
  return out;
}

std::vector<Rect> subtract_rects(const Rect& r, std::span<const Rect> cut) {
  std::vector<Rect> pieces{r};
  for (const Rect& c : cut) {
    if (pieces.empty())
      break;
    std::vector<Rect> next;
    for (const Rect& p : pieces) {
      const auto rest = rect_minus(p, c);
      next.insert(next.end(), rest.begin(), rest.end());
    }
    pieces = std::move(next);
  }
  return pieces;
}

std::vector<Rect> uncovered_parts(const Rect& area,
                                  const Rect& window,
                                  std::span<const FlaggedRect> others) {
  if (area.left >= window.left && area.top >= window.top && area.right <= window.right &&
      area.bottom <= window.bottom)
    return {};
  std::vector<Rect> cut{window};
  for (const auto& o : others) {
    if (o.own)
      cut.push_back(o.rect);
  }
  return subtract_rects(area, cut);
}

std::vector<Rect> own_rects(std::span<const FlaggedRect> list) {
  std::vector<Rect> out;
  for (const auto& r : list) {
    if (r.own)
      out.push_back(r.rect);
  }
  return out;
}

std::vector<Rect> other_rects(std::span<const FlaggedRect> list) {
  std::vector<Rect> out;
  for (const auto& r : list) {
    if (!r.own)
      out.push_back(r.rect);
  }
  return out;
}

std::vector<Rect> own_window_frames(std::span<const WindowAbove> list) {
  std::vector<Rect> out;
  for (const auto& w : list) {
    if (w.own)
      out.push_back(w.frame);
  }
  return out;
}

std::vector<std::pair<WindowId, Rect>> own_window_pairs(std::span<const WindowAbove> list) {
  std::vector<std::pair<WindowId, Rect>> out;
  for (const auto& w : list) {
    if (w.own)
      out.emplace_back(w.window, w.frame);
  }
  return out;
}

void paint_hatch(std::span<uint8_t> pixels,
                 uint32_t width,
                 uint32_t height,
                 std::span<const Rect> rects) {
  const size_t row_bytes = size_t{width} * 4;
  if (row_bytes == 0)
    return;
  height = static_cast<uint32_t>(std::min<size_t>(height, pixels.size() / row_bytes));
  const Rect canvas{0, 0, static_cast<int32_t>(std::min<uint32_t>(width, INT32_MAX)),
                    static_cast<int32_t>(std::min<uint32_t>(height, INT32_MAX))};
  for (const Rect& r : rects) {
    const Rect c = intersection(r, canvas);
    if (c.empty())
      continue;
    for (int32_t y = c.top; y < c.bottom; ++y) {
      uint8_t* p = pixels.data() + size_t(y) * row_bytes + size_t(c.left) * 4;
      for (int32_t x = c.left; x < c.right; ++x, p += 4) {
        const uint32_t v = ((int64_t{x} + y) & 12) == 0 ? kHatchLight : kHatchDark;
        p[0] = static_cast<uint8_t>(v), p[1] = static_cast<uint8_t>(v >> 8);
        p[2] = static_cast<uint8_t>(v >> 16), p[3] = static_cast<uint8_t>(v >> 24);
      }
    }
  }
}

Rect fit_rect(const Rect& r, const Rect& bounds, bool shrink) {
  const auto [left, w] = fit_axis(r.left, r.width(), bounds.left, bounds.right, shrink);
  const auto [top, h] = fit_axis(r.top, r.height(), bounds.top, bounds.bottom, shrink);
  return {saturate(left), saturate(top), saturate(left + w), saturate(top + h)};
}

Rect shrink_rect_to_fit(const Rect& r, int32_t max_width, int32_t max_height, const Rect& bounds) {
  const int64_t w = r.width(), h = r.height();
  if (w <= 0 || h <= 0)
    return r;
  double s = 1.0;
  if (max_width > 0)
    s = std::min(static_cast<double>(max_width) / static_cast<double>(w), 1.0);
  if (max_height > 0)
    s = std::min(static_cast<double>(max_height) / static_cast<double>(h), s);
  if (!(s < 1.0))
    return r;
  return centred(r, scaled(w, s), scaled(h, s), bounds);
}

Rect grow_rect_to_min(const Rect& r, int32_t min_width, int32_t min_height, const Rect& bounds) {
  const int64_t w = r.width(), h = r.height();
  if (w <= 0 || h <= 0)
    return r;
  const double s = std::max({static_cast<double>(min_width) / static_cast<double>(w),
                             static_cast<double>(min_height) / static_cast<double>(h), 1.0});
  const int64_t nw = std::min(scaled(w, s), bounds.width());
  const int64_t nh = std::min(scaled(h, s), bounds.height());
  return centred(r, nw, nh, bounds);
}

double overlap_fraction(const Rect& a, const Rect& b) {
  const Rect i = intersection(a, b);
  if (b.empty() || i.empty())
    return 0.0;
  return static_cast<double>(i.width()) * static_cast<double>(i.height()) /
         (static_cast<double>(b.width()) * static_cast<double>(b.height()));
}

bool rect_overhangs(const Rect& a, const Rect& b, bool strict) {
  if (a.empty() || b.empty())
    return false;
  const int64_t m = std::max({int64_t{b.top} - a.top, int64_t{b.left} - a.left,
                              int64_t{a.right} - b.right, int64_t{a.bottom} - b.bottom});
  return strict ? m > 0 : m >= 5;
}

std::pair<uint32_t, uint32_t> point_to_absolute(int32_t x, int32_t y, const Rect& area) {
  // An empty area has no last pixel; it maps everything to 0.
  const int64_t mx = std::max<int64_t>(area.width() - 1, 0);
  const int64_t my = std::max<int64_t>(area.height() - 1, 0);
  const auto dx = static_cast<uint64_t>(std::clamp<int64_t>(int64_t{x} - area.left, 0, mx));
  const auto dy = static_cast<uint64_t>(std::clamp<int64_t>(int64_t{y} - area.top, 0, my));
  const auto d_x = static_cast<uint64_t>(std::max<int64_t>(mx, 1));
  const auto d_y = static_cast<uint64_t>(std::max<int64_t>(my, 1));
  return {static_cast<uint32_t>((dx * 65535 + d_x / 2) / d_x),
          static_cast<uint32_t>((dy * 65535 + d_y / 2) / d_y)};
}

void collect_monitors(std::vector<MonitorEntry>& out) {
  auto& desktop = platform::desktop();
  for (const MonitorId id : desktop.monitor_handles()) {
    if (auto info = desktop.monitor_info(id))
      out.push_back({info->rect, id, info->primary});
  }
}

std::optional<platform::SysError> collect_window_handles(std::vector<WindowId>& out) {
  auto listing = platform::desktop().top_level_windows();
  out.insert(out.end(), listing.windows.begin(), listing.windows.end());
  return listing.error;
}

std::optional<Rect> rect_intersect(const Rect& a, const Rect& b) {
  const Rect i = intersection(a, b);
  const int64_t w = i.width(), h = i.height();
  if (w < 2 || h < 2)
    return std::nullopt;
  return Rect{i.left, i.top, saturate(i.left + (w & ~int64_t{1})),
              saturate(i.top + (h & ~int64_t{1}))};
}

}  // namespace kestrovan::media
