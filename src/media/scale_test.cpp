#include "media/scale.h"

#include <gtest/gtest.h>

namespace kestrovan::media {
namespace {

CapturedFrame picture(uint32_t w, uint32_t h) {
  CapturedFrame f;
  f.width = w, f.height = h, f.rotation = 2;
  f.pixels.resize(size_t{w} * h * 4);
  for (size_t i = 0; i < f.pixels.size(); ++i)
    f.pixels[i] = static_cast<uint8_t>(i * 7);
  return f;
}

TEST(Scaling, SizesAreEvenAndAtLeastTwo) {
  struct Case {
    uint32_t w, h;
    uint8_t pct;
    uint32_t want_w, want_h;
  } cases[] = {
      {1920, 1080, 75, 1440, 810},
      {1920, 1080, 50, 960, 540},
      {1921, 1081, 99, 1900, 1070},
      {2, 2, 10, 2, 2},
      {5, 3, 1, 2, 2},
      {1281, 721, 100, 1281, 721},
      {640, 360, 255, 640, 360},
  };
  for (const Case& c : cases) {
    const CapturedFrame out = scale_frame_percent(picture(c.w, c.h), c.pct);
    EXPECT_EQ(out.width, c.want_w) << c.w << "x" << c.h << " at " << int{c.pct};
    EXPECT_EQ(out.height, c.want_h) << c.w << "x" << c.h << " at " << int{c.pct};
    EXPECT_TRUE(out.well_formed());
  }
}

TEST(Scaling, FullSizeIsAnUnchangedCopy) {
  const CapturedFrame in = picture(7, 3);
  const CapturedFrame out = scale_frame_percent(in, 100);
  EXPECT_EQ(out.pixels, in.pixels);
  EXPECT_EQ(out.rotation, in.rotation);
}

TEST(Scaling, InterpolatesEachChannelAndRoundsHalvesUp) {
  // 4x2 at 50 percent: 2x2 (the minimum height). Columns sample at x = 0.5 and 2.5, the midpoints
  // of their two neighbours; rows sample at y = 0 and 1 exactly.
  CapturedFrame in;
  in.width = 4, in.height = 2;
  in.pixels = {10, 0, 255, 1, 21, 0, 0, 2, 100, 50,  7,   3,   101, 51,  8,   4,
               0,  0, 0,   0, 2,  4, 6, 8, 200, 200, 200, 200, 200, 200, 200, 200};
  const CapturedFrame out = scale_frame_percent(in, 50);
  ASSERT_EQ(out.width, 2u);
  ASSERT_EQ(out.height, 2u);
  const std::vector<uint8_t> want = {16, 0, 128, 2, 101, 51, 8, 4, 1, 2, 3, 4, 200, 200, 200, 200};
  EXPECT_EQ(out.pixels, want);
  EXPECT_EQ(out.rotation, 0);
}

TEST(Scaling, ClampsSamplePositionsAtTheEdges) {
  // 2x2 at 10 percent stays 2x2 with factor 1: every sample lands on a source pixel.
  const CapturedFrame in = picture(2, 2);
  EXPECT_EQ(scale_frame_percent(in, 10).pixels, in.pixels);
}

}  // namespace
}  // namespace kestrovan::media
