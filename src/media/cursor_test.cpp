#include "media/cursor.h"

#include <gtest/gtest.h>

#include "platform/sim/cursor_shapes.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::media {
namespace {

using Kind = CursorUpdate::Kind;
using platform::CursorBitmap;
using platform::CursorBitmaps;

std::array<uint8_t, 4> rgba_at(const CursorShape& s, uint32_t x, uint32_t y) {
  const uint8_t* p = &s.rgba[(size_t{y} * s.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// A monochrome mask bitmap (AND rows, then XOR rows) with 16-bit padded rows.
CursorBitmap mono(uint32_t w, uint32_t h, auto and_bit, auto xor_bit) {
  const uint32_t stride = ((w + 15) / 8) & ~1u;
  CursorBitmap b{w, 2 * h, std::vector<uint8_t>(size_t{stride} * 2 * h)};
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      if (and_bit(x, y))
        b.bits[y * stride + x / 8] |= uint8_t(0x80 >> (x % 8));
      if (xor_bit(x, y))
        b.bits[(h + y) * stride + x / 8] |= uint8_t(0x80 >> (x % 8));
    }
  }
  return b;
}

TEST(CursorShape, LooksNoticeChangesOnce) {
  platform::sim::TestMachine m;
  m.set_cursor(500, 500);
  LastCursor last;
  auto first = capture_cursor_shape(last);
  ASSERT_EQ(first.kind, Kind::Shape);
  EXPECT_EQ(first.shape.width, 32u);
  EXPECT_EQ(last, platform::sim::kArrowCursor);
  EXPECT_EQ(capture_cursor_shape(last).kind, Kind::Unchanged);  // the same pointer twice

  // Over a window with the I-beam the shape changes.
  m.open_window({.frame = {400, 400, 800, 800}, .more = {{"cursor", "ibeam"}}});
  const auto ibeam = capture_cursor_shape(last);
  ASSERT_EQ(ibeam.kind, Kind::Shape);
  EXPECT_EQ(ibeam.shape.hotspot_x, 16u);

  m.set_cursor(500, 500, /*showing=*/false);
  EXPECT_EQ(capture_cursor_shape(last).kind, Kind::Hidden);
  EXPECT_EQ(capture_cursor_shape(last).kind, Kind::Unchanged);  // hidden once
  m.set_cursor(500, 500, true);
  EXPECT_EQ(capture_cursor_shape(last).kind, Kind::Shape);

  // A shape that cannot be read gives Unchanged and is tried again at the next look.
  m.set_cursor_shape("0x30999");
  EXPECT_EQ(capture_cursor_shape(last).kind, Kind::Unchanged);
  EXPECT_EQ(last, std::nullopt);
  m.set_cursor_shape(std::nullopt);
  EXPECT_EQ(capture_cursor_shape(last).kind, Kind::Shape);
}

TEST(CursorShape, MonochromeIsWhiteOnlyWhereTheXorBitAloneIsSet) {
  platform::sim::TestMachine m;
  // Quadrants: AND 0 XOR 0 (top-left), AND 0 XOR 1 (top-right), AND 1 XOR 0 (bottom-left),
  // AND 1 XOR 1 (bottom-right).
  const auto handle = m.add_cursor_shape({.hotspot_x = 3,
                                          .hotspot_y = 4,
                                          .mask = mono(
                                              32, 32, [](uint32_t, uint32_t y) { return y >= 16; },
                                              [](uint32_t x, uint32_t) { return x >= 16; })});
  const auto shape = cursor_to_rgba(handle);
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->width, 32u);
  EXPECT_EQ(shape->height, 32u);
  EXPECT_EQ(shape->hotspot_x, 3u);
  EXPECT_EQ(shape->hotspot_y, 4u);
  using P = std::array<uint8_t, 4>;
  EXPECT_EQ(rgba_at(*shape, 0, 0), (P{0, 0, 0, 255}));
  EXPECT_EQ(rgba_at(*shape, 31, 0), (P{255, 255, 255, 255}));
  EXPECT_EQ(rgba_at(*shape, 0, 31), (P{0, 0, 0, 0}));
  EXPECT_EQ(rgba_at(*shape, 31, 31), (P{0, 0, 0, 255}));
}

TEST(CursorShape, SizesOutsideOneTo256GiveNothing) {
  platform::sim::TestMachine m;
  auto none = [](uint32_t, uint32_t) { return false; };
  const auto wide = m.add_cursor_shape({.mask = mono(257, 32, none, none)});
  EXPECT_EQ(cursor_to_rgba(wide), std::nullopt);
  const auto widest = m.add_cursor_shape({.mask = mono(256, 32, none, none)});
  EXPECT_TRUE(cursor_to_rgba(widest));
  const auto no_mask =
      m.add_cursor_shape({.colour = CursorBitmap{32, 32, std::vector<uint8_t>(4096)}});
  EXPECT_EQ(cursor_to_rgba(no_mask), std::nullopt);
  // A colour bitmap with fewer lines than the pointer is high.
  const auto short_colour =
      m.add_cursor_shape({.mask = CursorBitmap{32, 32, std::vector<uint8_t>(128)},
                          .colour = CursorBitmap{32, 32, std::vector<uint8_t>(32 * 4 * 31)}});
  EXPECT_EQ(cursor_to_rgba(short_colour), std::nullopt);
}

TEST(CursorShape, ColourTakesItsOwnAlphaElseTheAndMask) {
  // 17 wide: mask rows of 4 bytes. The AND bit of column 16 in row 1 sits in byte 4 + 2.
  const uint32_t w = 17, h = 2;
  std::vector<uint8_t> mask(8, 0);
  mask[4 + 2] = 0x80;  // row 1, x 16: transparent
  mask[0] = 0x80;      // row 0, x 0: transparent
  std::vector<uint8_t> colour(size_t{w} * h * 4);
  for (size_t i = 0; i < colour.size(); i += 4)
    colour[i] = 10, colour[i + 1] = 20, colour[i + 2] = 30;  // B, G, R; alpha 0 everywhere
  auto rgba = cursor_color_to_rgba(colour, MaskBits{mask, 4}, w, h);
  auto at = [&](uint32_t x, uint32_t y) {
    return std::array<uint8_t, 4>{rgba[(y * w + x) * 4], rgba[(y * w + x) * 4 + 1],
                                  rgba[(y * w + x) * 4 + 2], rgba[(y * w + x) * 4 + 3]};
  };
  using P = std::array<uint8_t, 4>;
  EXPECT_EQ(at(0, 0), (P{30, 20, 10, 0}));
  EXPECT_EQ(at(1, 0), (P{30, 20, 10, 255}));
  EXPECT_EQ(at(16, 1), (P{30, 20, 10, 0}));
  EXPECT_EQ(at(15, 1), (P{30, 20, 10, 255}));
  // Without a mask every pixel is opaque; a mask too short counts as opaque beyond its end.
  EXPECT_EQ(cursor_color_to_rgba(colour, std::nullopt, w, h)[3], 255);
  EXPECT_EQ(
      cursor_color_to_rgba(colour, MaskBits{std::span(mask).first(1), 4}, w, h)[(17 + 16) * 4 + 3],
      255);
  // Any pixel with its own alpha: alpha copied unchanged, mask ignored.
  colour[7] = 128;
  rgba = cursor_color_to_rgba(colour, MaskBits{mask, 4}, w, h);
  EXPECT_EQ(at(0, 0), (P{30, 20, 10, 0}));
  EXPECT_EQ(at(1, 0), (P{30, 20, 10, 128}));
  // Pixels beyond the colour bytes stay (0, 0, 0, 0).
  rgba = cursor_color_to_rgba(std::span(colour).first(8), std::nullopt, w, h);
  EXPECT_EQ(at(2, 0), (P{0, 0, 0, 0}));
}

TEST(CursorShape, MonochromeBitsBeyondTheDataCountAsZero) {
  // 2 x 1 picture: stride 2, AND row 0 then XOR row 1.
  const std::vector<uint8_t> only_and = {0x40, 0x00};  // AND: x 1 transparent; XOR missing
  auto rgba = cursor_mask_to_rgba(only_and, 2, 2, 1);
  EXPECT_EQ(rgba[3], 255);                              // AND 0, XOR beyond: black
  EXPECT_EQ(rgba[7], 0);                                // AND 1, XOR beyond: transparent
  EXPECT_EQ(cursor_mask_to_rgba({}, 2, 2, 1)[3], 255);  // both beyond: opaque black
}

TEST(CursorShape, TheArrowHasItsOwnAlpha) {
  platform::sim::TestMachine m;
  const auto arrow = cursor_to_rgba(platform::sim::kArrowCursor);
  ASSERT_TRUE(arrow);
  EXPECT_EQ(rgba_at(*arrow, 0, 0)[3], 255);  // the tip
  EXPECT_EQ(rgba_at(*arrow, 31, 0)[3], 0);   // beside it
  EXPECT_EQ(rgba_at(*arrow, 3, 8), (std::array<uint8_t, 4>{255, 255, 255, 255}));
}

}  // namespace
}  // namespace kestrovan::media
