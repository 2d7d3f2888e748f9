#include "ui/canvas.h"

#include <gtest/gtest.h>

namespace kestrovan::ui {
namespace {

int count_of(const Canvas& canvas, uint32_t colour) {
  return static_cast<int>(std::count(canvas.pixels.begin(), canvas.pixels.end(), colour));
}

TEST(Canvas, NewClampsItsSidesAndKeepsTheTopByteClear) {
  auto canvas = canvas_new(0, -3, 0xFF123456);
  EXPECT_EQ(canvas.width, 1);
  EXPECT_EQ(canvas.height, 1);
  EXPECT_EQ(canvas.pixels, std::vector<uint32_t>{0x123456});
}

TEST(Canvas, RoundedRectangles) {
  struct Case {
    const char* what;
    CanvasRect rect;
    float radius;
    int painted;  // pixels fully of the colour
    bool corner_painted;
  };
  const Case cases[] = {
      {"square corners", {2, 2, 10, 6}, 0, 60, true},
      {"negative radius is square", {2, 2, 10, 6}, -5, 60, true},
      {"radius past half the side is a pill", {2, 2, 10, 6}, 100, -1, false},
      {"empty width", {2, 2, 0, 6}, 2, 0, false},
      {"outside the canvas", {40, 40, 5, 5}, 2, 0, false},
      {"clipped at the edge", {-5, -5, 10, 10}, 0, 25, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto canvas = canvas_new(20, 12, 0xFFFFFF);
    canvas_fill_round_rect(canvas, c.rect, c.radius, 0x102030);
    if (c.painted >= 0)
      EXPECT_EQ(count_of(canvas, 0x102030), c.painted);
    const int32_t cx = std::max(c.rect.x, 0);
    const int32_t cy = std::max(c.rect.y, 0);
    if (c.rect.w > 0 && cx < 20 && cy < 12)
      EXPECT_EQ(canvas.at(cx, cy) == 0x102030, c.corner_painted);
  }
  // A pill of height 6 has a radius of 3: the middle row is full width, the ends are round.
  auto pill = canvas_new(20, 12, 0xFFFFFF);
  canvas_fill_round_rect(pill, {2, 2, 10, 6}, 100, 0x000000);
  EXPECT_EQ(pill.at(3, 5), 0x000000u);
  EXPECT_NE(pill.at(2, 5), 0xFFFFFFu);
  EXPECT_NE(pill.at(2, 2), 0x000000u);
  EXPECT_EQ(pill.at(6, 2), 0x000000u);
  // Half coverage blends halfway, rounded.
  auto half = canvas_new(4, 4, 0x000000);
  canvas_fill_round_rect(half, {0, 0, 4, 4}, 2, 0xFFFFFF);
  EXPECT_EQ(half.at(1, 1), 0xFFFFFFu);
  const uint32_t corner = half.at(0, 0) & 0xFF;
  EXPECT_GT(corner, 0u);
  EXPECT_LT(corner, 255u);
}

TEST(Canvas, PolylinesAndGlyphs) {
  // A zero-length segment is a round dot of the line's width.
  auto dot = canvas_new(20, 20, 0xFFFFFF);
  const PointF same[] = {{10, 10}, {10, 10}};
  draw_polyline_aa(dot, same, 6, 0x000000);
  EXPECT_EQ(dot.at(9, 9), 0x000000u);
  EXPECT_EQ(dot.at(10, 11), 0x000000u);
  EXPECT_EQ(dot.at(10, 14), 0xFFFFFFu);
  EXPECT_EQ(dot.at(13, 13), 0xFFFFFFu);  // round, not square
  // A horizontal line of width 2 covers two rows fully.
  auto line = canvas_new(20, 20, 0xFFFFFF);
  const PointF across[] = {{2, 10}, {18, 10}};
  draw_polyline_aa(line, across, 2, 0x000000);
  EXPECT_EQ(line.at(10, 9), 0x000000u);
  EXPECT_EQ(line.at(10, 10), 0x000000u);
  EXPECT_EQ(line.at(10, 12), 0xFFFFFFu);
  // One point or four draw nothing.
  auto none = canvas_new(20, 20, 0xFFFFFF);
  draw_polyline_aa(none, std::span(across, 1), 4, 0);
  EXPECT_EQ(count_of(none, 0xFFFFFF), 400);
  // The check mark's corner and the dash's middle, in a 24-px box (u = 1).
  auto glyphs = canvas_new(48, 24, 0xFFFFFF);
  canvas_draw_check(glyphs, {0, 0, 24, 24}, 0x16A34A);
  canvas_draw_dash(glyphs, {24, 0, 24, 24}, 0x475569);
  EXPECT_EQ(glyphs.at(9, 16), 0x16A34Au);
  EXPECT_EQ(glyphs.at(24 + 12, 11), 0x475569u);
  EXPECT_EQ(glyphs.at(24 + 12, 16), 0xFFFFFFu);
  canvas_draw_check(glyphs, {0, 0, 0, 24}, 0);  // empty box: nothing
}

TEST(Canvas, ImagesScaleAndBlendByAlpha) {
  RgbaImage image{2, 2, {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 128, 9, 9, 9, 0}};
  // Its own size: a copy blended by alpha; alpha 0 leaves the canvas.
  auto canvas = canvas_new(4, 4, 0xFFFFFF);
  canvas_draw_image(canvas, image, {1, 1, 2, 2});
  EXPECT_EQ(canvas.at(1, 1), 0xFF0000u);
  EXPECT_EQ(canvas.at(2, 1), 0x00FF00u);
  EXPECT_EQ(canvas.at(1, 2), 0x7F7FFFu);  // half blue over white
  EXPECT_EQ(canvas.at(2, 2), 0xFFFFFFu);
  EXPECT_EQ(canvas.at(0, 0), 0xFFFFFFu);
  // Twice the size: each source pixel covers 2 x 2.
  auto big = canvas_new(4, 4, 0x000000);
  canvas_draw_image(big, image, {0, 0, 4, 4});
  EXPECT_EQ(big.at(1, 1), 0xFF0000u);
  EXPECT_EQ(big.at(3, 0), 0x00FF00u);
  EXPECT_EQ(big.at(3, 3), 0x000000u);
  // Down to one pixel: the alpha-weighted mean, coverage the mean alpha.
  auto one = canvas_new(1, 1, 0x000000);
  canvas_draw_image(one, {1, 2, {255, 255, 255, 255, 0, 0, 0, 0}}, {0, 0, 1, 1});
  EXPECT_EQ(one.at(0, 0), 0x808080u);
  // Nothing for an empty picture or destination.
  canvas_draw_image(canvas, RgbaImage{}, {0, 0, 4, 4});
  canvas_draw_image(canvas, image, {0, 0, -1, 4});
  EXPECT_EQ(canvas.at(0, 0), 0xFFFFFFu);
}

TEST(Canvas, CoverageBlendsOnlyInsideItsClip) {
  auto canvas = canvas_new(6, 2, 0xFFFFFF);
  const uint8_t mask[] = {255, 255, 255, 255, 0, 128, 255, 255};
  canvas_draw_coverage(canvas, mask, 4, 2, 1, 0, {0, 0, 4, 2}, 0x000000);
  EXPECT_EQ(canvas.at(1, 0), 0x000000u);
  EXPECT_EQ(canvas.at(3, 0), 0x000000u);
  EXPECT_EQ(canvas.at(4, 0), 0xFFFFFFu);  // outside the clip
  EXPECT_EQ(canvas.at(1, 1), 0xFFFFFFu);  // no coverage
  EXPECT_EQ(canvas.at(2, 1), 0x7F7F7Fu);
}

}  // namespace
}  // namespace kestrovan::ui
