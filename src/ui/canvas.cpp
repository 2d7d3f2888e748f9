#include "ui/canvas.h"

#include <algorithm>
#include <cmath>

namespace kestrovan::ui {
namespace {

// The part of the rectangle inside the canvas, as [x0, x1) x [y0, y1); empty when x0 >= x1.
struct PixelSpan {
  int32_t x0, y0, x1, y1;
  bool empty() const { return x0 >= x1 || y0 >= y1; }
};

PixelSpan clip_to_canvas(const Canvas& canvas, int64_t x, int64_t y, int64_t w, int64_t h) {
  const int64_t x0 = std::max<int64_t>(x, 0);
  const int64_t y0 = std::max<int64_t>(y, 0);
  const int64_t x1 = std::min<int64_t>(x + w, canvas.width);
  const int64_t y1 = std::min<int64_t>(y + h, canvas.height);
  return {static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<int32_t>(x1),
          static_cast<int32_t>(y1)};
}

uint8_t blend_channel(uint32_t to, uint32_t from, float a) {
  const float value = std::round((static_cast<float>(to) - static_cast<float>(from)) * a +
                                 static_cast<float>(from));
  return static_cast<uint8_t>(std::clamp(value, 0.0f, 255.0f));
}

void blend_pixel(Canvas& canvas, int32_t x, int32_t y, uint32_t colour, float coverage) {
  const float a = std::min(coverage, 1.0f);
  auto& pixel = canvas.pixels[static_cast<size_t>(y) * static_cast<size_t>(canvas.width) +
                              static_cast<size_t>(x)];
  const uint32_t r = blend_channel((colour >> 16) & 0xFF, (pixel >> 16) & 0xFF, a);
  const uint32_t g = blend_channel((colour >> 8) & 0xFF, (pixel >> 8) & 0xFF, a);
  const uint32_t b = blend_channel(colour & 0xFF, pixel & 0xFF, a);
  pixel = (r << 16) | (g << 8) | b;
}

// The glyphs' strokes: a unit of a 24-unit square fitted into the rectangle.
void draw_glyph(Canvas& canvas, CanvasRect rect, std::span<const PointF> units, uint32_t colour) {
  if (rect.w <= 0 || rect.h <= 0)
    return;
  const float u = static_cast<float>(std::min(rect.w, rect.h)) / 24.0f;
  PointF points[3];
  const size_t n = std::min<size_t>(units.size(), 3);
  for (size_t i = 0; i < n; ++i)
    points[i] = {static_cast<float>(rect.x) + units[i].x * u,
                 static_cast<float>(rect.y) + units[i].y * u};
  draw_polyline_aa(canvas, std::span(points, n), 2.6f * u, colour);
}

}  // namespace

Canvas canvas_new(int32_t width, int32_t height, uint32_t colour) {
  Canvas canvas;
  canvas.width = std::max(width, 1);
  canvas.height = std::max(height, 1);
  canvas.pixels.assign(static_cast<size_t>(canvas.width) * static_cast<size_t>(canvas.height),
                       colour & 0xFFFFFF);
  return canvas;
}

void canvas_fill_round_rect(Canvas& canvas, CanvasRect rect, float radius, uint32_t colour) {
  if (rect.w <= 0 || rect.h <= 0)
    return;
  const auto span = clip_to_canvas(canvas, rect.x, rect.y, rect.w, rect.h);
  if (span.empty())
    return;
  const float hw = static_cast<float>(rect.w) / 2.0f;
  const float hh = static_cast<float>(rect.h) / 2.0f;
  const float r = std::min({hw, hh, std::max(radius, 0.0f)});
  const float cx = static_cast<float>(rect.x) + hw;
  const float cy = static_cast<float>(rect.y) + hh;
  for (int32_t j = span.y0; j < span.y1; ++j) {
    const float py = std::fabs(static_cast<float>(j) + 0.5f - cy) + r - hh;
    for (int32_t i = span.x0; i < span.x1; ++i) {
      const float px = std::fabs(static_cast<float>(i) + 0.5f - cx) + r - hw;
      const float coverage =
          r -
          (std::hypot(std::max(px, 0.0f), std::max(py, 0.0f)) + std::min(std::max(px, py), 0.0f)) +
          0.5f;
      if (coverage > 0.0f)
        blend_pixel(canvas, i, j, colour, coverage);
    }
  }
}

void draw_polyline_aa(Canvas& canvas,
                      std::span<const PointF> points,
                      float width,
                      uint32_t colour) {
  if (points.size() < 2 || points.size() > 3 || !(width > 0.0f))
    return;
  float min_x = points[0].x, max_x = points[0].x, min_y = points[0].y, max_y = points[0].y;
  for (const auto& p : points) {
    min_x = std::min(min_x, p.x);
    max_x = std::max(max_x, p.x);
    min_y = std::min(min_y, p.y);
    max_y = std::max(max_y, p.y);
  }
  const float left = std::floor(min_x - width / 2.0f - 1.0f);
  const float top = std::floor(min_y - width / 2.0f - 1.0f);
  const float across = std::ceil(max_x - min_x + width + 3.0f);
  const float down = std::ceil(max_y - min_y + width + 3.0f);
  if (!std::isfinite(left) || !std::isfinite(top) || !std::isfinite(across) || !std::isfinite(down))
    return;
  constexpr float kLimit = 1e9f;
  const auto span = clip_to_canvas(canvas, static_cast<int64_t>(std::clamp(left, -kLimit, kLimit)),
                                   static_cast<int64_t>(std::clamp(top, -kLimit, kLimit)),
                                   static_cast<int64_t>(std::clamp(across, 0.0f, kLimit)),
                                   static_cast<int64_t>(std::clamp(down, 0.0f, kLimit)));
  if (span.empty())
    return;
  for (int32_t j = span.y0; j < span.y1; ++j) {
    for (int32_t i = span.x0; i < span.x1; ++i) {
      const float cx = static_cast<float>(i) + 0.5f;
      const float cy = static_cast<float>(j) + 0.5f;
      float nearest = INFINITY;
      for (size_t s = 0; s + 1 < points.size(); ++s) {
        const PointF a = points[s];
        const PointF b = points[s + 1];
        const float dx = b.x - a.x;
        const float dy = b.y - a.y;
        const float length2 = dx * dx + dy * dy;
        float t = 0.0f;
        if (length2 > 0.0f)
          t = std::clamp(((cx - a.x) * dx + (cy - a.y) * dy) / length2, 0.0f, 1.0f);
        nearest = std::min(nearest, std::hypot(cx - (a.x + t * dx), cy - (a.y + t * dy)));
      }
      const float coverage = width / 2.0f - nearest + 0.5f;
      if (coverage > 0.0f)
        blend_pixel(canvas, i, j, colour, coverage);
    }
  }
}

void canvas_draw_check(Canvas& canvas, CanvasRect rect, uint32_t colour) {
  static constexpr PointF kCheck[] = {{5.0f, 12.5f}, {9.5f, 17.0f}, {19.0f, 7.5f}};
  draw_glyph(canvas, rect, kCheck, colour);
}

void canvas_draw_dash(Canvas& canvas, CanvasRect rect, uint32_t colour) {
  static constexpr PointF kDash[] = {{7.0f, 12.0f}, {17.0f, 12.0f}};
  draw_glyph(canvas, rect, kDash, colour);
}

void canvas_draw_image(Canvas& canvas, const RgbaImage& image, CanvasRect dest) {
  if (!image.valid() || dest.w <= 0 || dest.h <= 0)
    return;
  const auto span = clip_to_canvas(canvas, dest.x, dest.y, dest.w, dest.h);
  if (span.empty())
    return;
  const float sx = static_cast<float>(image.width) / static_cast<float>(dest.w);
  const float sy = static_cast<float>(image.height) / static_cast<float>(dest.h);
  for (int32_t j = span.y0; j < span.y1; ++j) {
    const float top = static_cast<float>(j - dest.y) * sy;
    const float bottom = static_cast<float>(j - dest.y + 1) * sy;
    for (int32_t i = span.x0; i < span.x1; ++i) {
      const float left = static_cast<float>(i - dest.x) * sx;
      const float right = static_cast<float>(i - dest.x + 1) * sx;
      float sum[4] = {0, 0, 0, 0};
      float weights = 0;
      for (auto row = static_cast<int64_t>(std::floor(top));
           static_cast<float>(row) < bottom && row < int64_t{image.height}; ++row) {
        if (row < 0)
          continue;
        const float down =
            std::min(bottom, static_cast<float>(row + 1)) - std::max(top, static_cast<float>(row));
        for (auto col = static_cast<int64_t>(std::floor(left));
             static_cast<float>(col) < right && col < int64_t{image.width}; ++col) {
          if (col < 0)
            continue;
          const float across = std::min(right, static_cast<float>(col + 1)) -
                               std::max(left, static_cast<float>(col));
          const float g = across * down;
          const uint8_t* p =
              &image.rgba[(static_cast<size_t>(row) * image.width + static_cast<size_t>(col)) * 4];
          const float a = static_cast<float>(p[3]) / 255.0f;
          sum[0] += static_cast<float>(p[0]) * a * g;
          sum[1] += static_cast<float>(p[1]) * a * g;
          sum[2] += static_cast<float>(p[2]) * a * g;
          sum[3] += a * g;
          weights += g;
        }
      }
      if (weights > 0.0f && sum[3] > 0.0f) {
        auto channel = [&](int k) {
          return static_cast<uint32_t>(std::clamp(std::round(sum[k] / sum[3]), 0.0f, 255.0f));
        };
        const uint32_t colour = (channel(0) << 16) | (channel(1) << 8) | channel(2);
        blend_pixel(canvas, i, j, colour, std::min(sum[3] / weights, 1.0f));
      }
    }
  }
}

void canvas_draw_coverage(Canvas& canvas,
                          std::span<const uint8_t> coverage,
                          int32_t width,
                          int32_t height,
                          int32_t x,
                          int32_t y,
                          CanvasRect clip,
                          uint32_t colour) {
  if (width <= 0 || height <= 0 || clip.w <= 0 || clip.h <= 0 ||
      coverage.size() < static_cast<size_t>(width) * static_cast<size_t>(height))
    return;
  auto span = clip_to_canvas(canvas, clip.x, clip.y, clip.w, clip.h);
  span.x0 = static_cast<int32_t>(std::max<int64_t>(span.x0, x));
  span.y0 = static_cast<int32_t>(std::max<int64_t>(span.y0, y));
  span.x1 = static_cast<int32_t>(std::min<int64_t>(span.x1, int64_t{x} + width));
  span.y1 = static_cast<int32_t>(std::min<int64_t>(span.y1, int64_t{y} + height));
  for (int32_t j = span.y0; j < span.y1; ++j) {
    for (int32_t i = span.x0; i < span.x1; ++i) {
      const uint8_t c = coverage[static_cast<size_t>(j - y) * static_cast<size_t>(width) +
                                 static_cast<size_t>(i - x)];
      if (c != 0)
        blend_pixel(canvas, i, j, colour, static_cast<float>(c) / 255.0f);
    }
  }
}

RgbaImage canvas_to_rgba(const Canvas& canvas) {
  RgbaImage out{static_cast<uint32_t>(canvas.width), static_cast<uint32_t>(canvas.height), {}};
  out.rgba.reserve(canvas.pixels.size() * 4);
  for (uint32_t pixel : canvas.pixels) {
    out.rgba.push_back(static_cast<uint8_t>(pixel >> 16));
    out.rgba.push_back(static_cast<uint8_t>(pixel >> 8));
    out.rgba.push_back(static_cast<uint8_t>(pixel));
    out.rgba.push_back(255);
  }
  return out;
}

}  // namespace kestrovan::ui
