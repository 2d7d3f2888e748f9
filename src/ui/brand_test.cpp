#include "ui/brand.h"

#include <gtest/gtest.h>

#include "media/png.h"

namespace kestrovan::ui {
namespace {

std::array<uint8_t, 4> pixel_of(const std::vector<uint8_t>& rgba,
                                uint32_t size,
                                uint32_t x,
                                uint32_t y) {
  const uint8_t* p = &rgba[(size_t{y} * size + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

TEST(Brand, ThePicturesAreEightBitRgbaOfTheirSides) {
  for (uint32_t side : kBrandSides) {
    auto picture = media::decode_png_rgba(brand_png(side));
    ASSERT_TRUE(picture) << side;
    EXPECT_EQ(picture->width, side);
    EXPECT_EQ(picture->height, side);
    // The blue square, white inside it, transparent outside the rounded corners.
    EXPECT_EQ(pixel_of(picture->rgba, side, 0, 0)[3], 0) << side;
    const auto edge = pixel_of(picture->rgba, side, side / 2, side / 40 + 1);
    EXPECT_EQ(edge, (std::array<uint8_t, 4>{29, 78, 216, 255})) << side;
  }
  EXPECT_TRUE(brand_png(17).empty());
}

TEST(Brand, StatusLightShapesColoursAndOutline) {
  struct Case {
    uint8_t code;
    std::array<uint8_t, 3> fill;
    bool centre_filled;
    bool corner_covered;
  };
  const Case cases[] = {
      {0, {34, 197, 94}, true, false},   // circle: the corners stay clear
      {1, {250, 204, 21}, true, false},  // triangle, point up
      {2, {239, 68, 68}, true, true},    // square
      {3, {239, 68, 68}, true, true},    // cross: the corners are its bars' ends
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.code));
    const auto light = draw_status_light(144, c.code);
    ASSERT_EQ(light.size(), 144u * 144 * 4);
    const auto centre = pixel_of(light, 144, 72, 72);
    EXPECT_EQ(centre, (std::array<uint8_t, 4>{c.fill[0], c.fill[1], c.fill[2], 255}));
    EXPECT_EQ(pixel_of(light, 144, 12, 12)[3] != 0, c.corner_covered);
  }
  // Outline width t = max(h / 9, 1): 16 px at 144; at 9 px one pixel of outline around a filled
  // middle.
  const auto square = draw_status_light(144, 2);
  EXPECT_EQ(pixel_of(square, 144, 72, 10), (std::array<uint8_t, 4>{26, 26, 26, 255}));
  EXPECT_EQ(pixel_of(square, 144, 72, 30), (std::array<uint8_t, 4>{239, 68, 68, 255}));
  const auto small = draw_status_light(9, 0);
  EXPECT_EQ(pixel_of(small, 9, 4, 4), (std::array<uint8_t, 4>{34, 197, 94, 255}));
  EXPECT_EQ(pixel_of(small, 9, 4, 0)[0], 26);
  EXPECT_EQ(pixel_of(small, 9, 0, 0)[3], 0);
  // The cross's middle between two bars is clear; the square's is not.
  const auto cross = draw_status_light(144, 3);
  EXPECT_EQ(pixel_of(cross, 144, 72, 8)[3], 0);
  // A code past the table draws nothing.
  const auto none = draw_status_light(16, 4);
  EXPECT_EQ(std::count(none.begin(), none.end(), 0), 16 * 16 * 4);
}

TEST(Brand, IconWithLightSizesAndCorners) {
  struct Case {
    uint32_t size;
    uint32_t light;
  };
  for (const auto& c : {Case{16, 9}, Case{30, 17}, Case{32, 18}, Case{300, 169}}) {
    SCOPED_TRACE(c.size);
    auto icon = brand_icon_with_light(c.size, 0);
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->width, c.size);
    EXPECT_EQ(icon->height, c.size);
    const auto light = draw_status_light(c.light, 0);
    // The light's middle pixel is opaque green and lies at its place in the corner.
    const uint32_t at = c.size - c.light + c.light / 2;
    EXPECT_EQ(pixel_of(icon->rgba, c.size, at, at),
              pixel_of(light, c.light, c.light / 2, c.light / 2));
    // Just left of the light the brand picture is untouched (blue).
    const auto left = pixel_of(icon->rgba, c.size, c.size - c.light - 1, c.size / 2);
    EXPECT_EQ(left[3], 255);
  }
  // Size 16: the 16-px picture unchanged wherever the light is transparent, alpha included.
  auto picture = media::decode_png_rgba(brand_png(16));
  ASSERT_TRUE(picture);
  auto icon = brand_icon_with_light(16, 0);
  ASSERT_TRUE(icon);
  const auto light = draw_status_light(9, 0);
  for (uint32_t y = 0; y < 16; ++y) {
    for (uint32_t x = 0; x < 16; ++x) {
      const bool under_light = x >= 7 && y >= 7 && pixel_of(light, 9, x - 7, y - 7)[3] != 0;
      if (!under_light)
        EXPECT_EQ(pixel_of(icon->rgba, 16, x, y), pixel_of(picture->rgba, 16, x, y))
            << x << "," << y;
    }
  }
  // The 30-px icon is the 32-px picture resampled: its top left corner stays transparent.
  auto thirty = brand_icon_with_light(30, 2);
  ASSERT_TRUE(thirty);
  EXPECT_EQ(pixel_of(thirty->rgba, 30, 0, 0)[3], 0);
  EXPECT_FALSE(brand_icon_with_light(0, 0));
}

TEST(Brand, ProgramIconPicksThePictureBySize) {
  struct Case {
    uint32_t asked, side, size;
  };
  for (const auto& c : {Case{1, 16, 16}, Case{16, 16, 16}, Case{17, 20, 17}, Case{30, 32, 30},
                        Case{64, 64, 64}, Case{65, 256, 65}, Case{1000, 256, 1000}}) {
    const auto icon = load_program_icon(c.asked);
    EXPECT_EQ(icon.size, c.size) << c.asked;
    EXPECT_EQ(icon.png.data(), brand_png(c.side).data()) << c.asked;
  }
}

}  // namespace
}  // namespace kestrovan::ui
