// The drawing surface of the setup window and the tray: a 32-bit picture with anti-aliased
// rounded rectangles, polylines, a check mark, a dash, scaled pictures and text coverage, painted
// pixel by pixel before the picture is shown in one piece.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/rgba_image.h"

namespace kestrovan::ui {

using platform::RgbaImage;

// Pixels 0x00RRGGBB, rows top to bottom: a top-down 32-bit device-independent bitmap's layout.
struct Canvas {
  int32_t width = 1;
  int32_t height = 1;
  std::vector<uint32_t> pixels;
  uint32_t at(int32_t x, int32_t y) const {
    return pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
  }
};

struct CanvasRect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t w = 0;
  int32_t h = 0;
  bool operator==(const CanvasRect&) const = default;
};

// Pixel (column, row) covers [column, column + 1) x [row, row + 1).
struct PointF {
  float x = 0;
  float y = 0;
};

// A width or height below 1 becomes 1.
Canvas canvas_new(int32_t width, int32_t height, uint32_t colour);

// Every drawing below clips to the canvas and does nothing for an empty rectangle.
// The radius is clamped to half the shorter side; a negative one gives square corners.
void canvas_fill_round_rect(Canvas& canvas, CanvasRect rect, float radius, uint32_t colour);
// Two or three points joined with round ends and joins; other counts draw nothing.
void draw_polyline_aa(Canvas& canvas, std::span<const PointF> points, float width, uint32_t colour);
void canvas_draw_check(Canvas& canvas, CanvasRect rect, uint32_t colour);
void canvas_draw_dash(Canvas& canvas, CanvasRect rect, uint32_t colour);
// The picture scaled into the rectangle, blended by its alpha.
void canvas_draw_image(Canvas& canvas, const RgbaImage& image, CanvasRect dest);
// 8-bit coverage (`width` x `height`, rows top to bottom) at (x, y) in one colour, only where it
// lies inside `clip`.
void canvas_draw_coverage(Canvas& canvas,
                          std::span<const uint8_t> coverage,
                          int32_t width,
                          int32_t height,
                          int32_t x,
                          int32_t y,
                          CanvasRect clip,
                          uint32_t colour);

// The canvas as an RGBA picture (alpha 255), for writing it out.
RgbaImage canvas_to_rgba(const Canvas& canvas);

}  // namespace kestrovan::ui
