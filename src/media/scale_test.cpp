#include "media/scale.h"

#include <bit>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "media/color_kernels.h"
#include "media/scale_kernels.h"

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

// The scaling written out once more, straight from its definition, every position computed for
// every sample.
CapturedFrame reference(const CapturedFrame& in, uint8_t pct) {
  CapturedFrame out;
  out.width = scaled_dimension(in.width, pct);
  out.height = scaled_dimension(in.height, pct);
  out.pixels.assign(size_t{out.width} * out.height * 4, 0);
  const float sx = static_cast<float>(in.width) / static_cast<float>(out.width);
  const float sy = static_cast<float>(in.height) / static_cast<float>(out.height);
  for (uint32_t i = 0; i < out.height; ++i) {
    const float y = std::clamp((i + 0.5f) * sy - 0.5f, 0.0f, static_cast<float>(in.height - 1));
    const auto y0 = static_cast<uint32_t>(std::floor(y));
    const uint32_t y1 = std::min(y0 + 1, in.height - 1);
    const float fy = y - std::floor(y);
    for (uint32_t j = 0; j < out.width; ++j) {
      const float x = std::clamp((j + 0.5f) * sx - 0.5f, 0.0f, static_cast<float>(in.width - 1));
      const auto x0 = static_cast<uint32_t>(std::floor(x));
      const uint32_t x1 = std::min(x0 + 1, in.width - 1);
      const float fx = x - std::floor(x);
      for (uint32_t c = 0; c < 4; ++c) {
        auto s = [&](uint32_t px, uint32_t py) -> float {
          return in.pixels[(size_t{py} * in.width + px) * 4 + c];
        };
        const float v = ((1 - fx) * s(x0, y0) + fx * s(x1, y0)) * (1 - fy) +
                        ((1 - fx) * s(x0, y1) + fx * s(x1, y1)) * fy;
        out.pixels[(size_t{i} * out.width + j) * 4 + c] =
            static_cast<uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f));
      }
    }
  }
  return out;
}

CapturedFrame random_frame(uint32_t w, uint32_t h, uint32_t seed) {
  CapturedFrame f;
  f.width = w, f.height = h;
  f.pixels.resize(size_t{w} * h * 4);
  std::mt19937 rng(seed);
  for (size_t i = 0; i < f.pixels.size(); i += 4) {
    const uint32_t r = rng();
    std::memcpy(&f.pixels[i], &r, 4);
  }
  return f;
}

std::vector<ColorPath> scale_paths() {
  std::vector<ColorPath> p{ColorPath::Portable};
  if (color_avx2_available())
    p.push_back(ColorPath::Avx2);
  return p;
}

TEST(Scaling, EveryPathMatchesTheFormula) {
  struct Case {
    uint32_t w, h;
    uint8_t pct;
  } cases[] = {
      {1921, 1081, 99}, {1921, 1081, 75}, {1921, 1081, 50}, {1921, 1081, 10}, {1920, 1080, 50},
      {1920, 1080, 75}, {2, 2, 10},       {3, 3, 50},       {1, 1, 50},       {17, 9, 66},
      {45, 31, 50},     {44, 30, 50},     {100, 7, 99},     {333, 5, 33},     {64, 64, 1},
      {1921, 1081, 25}, {500, 20, 40},
  };
  uint32_t seed = 1;
  for (const Case& c : cases) {
    const CapturedFrame in = random_frame(c.w, c.h, seed++);
    const CapturedFrame want = reference(in, c.pct);
    for (ColorPath path : scale_paths()) {
      const CapturedFrame out = scale_frame_percent(in, c.pct, path);
      ASSERT_EQ(out.width, want.width);
      ASSERT_EQ(out.height, want.height);
      if (out.pixels == want.pixels)
        continue;
      const size_t first_bad =
          std::mismatch(out.pixels.begin(), out.pixels.end(), want.pixels.begin()).first -
          out.pixels.begin();
      ADD_FAILURE() << c.w << "x" << c.h << " at " << int{c.pct} << " path "
                    << static_cast<int>(path) << ": first difference at byte " << first_bad;
    }
  }
}

TEST(Scaling, HalvingExactlyIsTheRoundedAverageOfFourPixels) {
  // At fx = fy = 1/2 the formula is ((a/2 + b/2)/2 + (c/2 + d/2)/2), every step exact, so the
  // vector kernels take (a + b + c + d + 2) / 4 in integers there. The formula factors through
  // the two row sums, so checking every pair of bytes and every pair of row sums covers every
  // four bytes.
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const float h = (1.0f - 0.5f) * static_cast<float>(a) + 0.5f * static_cast<float>(b);
      ASSERT_EQ(h, static_cast<float>(a + b) / 2) << a << " " << b;
    }
  }
  for (int top = 0; top <= 510; ++top) {
    for (int bottom = 0; bottom <= 510; ++bottom) {
      const float v =
          (static_cast<float>(top) / 2) * (1.0f - 0.5f) + (static_cast<float>(bottom) / 2) * 0.5f;
      ASSERT_EQ(std::round(v), static_cast<float>((top + bottom + 2) / 4)) << top << " " << bottom;
    }
  }
  // And the kernels on every pair of row sums: 1024x1024 halved, block (i, j) summing to i in its
  // top row and j in its bottom one (the last column of blocks repeats sums 0).
  CapturedFrame in;
  in.width = in.height = 1024;
  in.pixels.resize(size_t{1024} * 1024 * 4);
  for (uint32_t i = 0; i < 512; ++i) {
    for (uint32_t j = 0; j < 512; ++j) {
      const uint32_t sums[2] = {i % 511, j % 511};
      for (uint32_t k = 0; k < 4; ++k) {
        const uint32_t sum = sums[k / 2], left = std::min<uint32_t>(sum, 255);
        uint8_t* p = &in.pixels[((size_t{2} * j + k / 2) * 1024 + 2 * i + k % 2) * 4];
        const auto share = static_cast<uint8_t>(k % 2 ? sum - left : left);
        p[0] = share, p[1] = static_cast<uint8_t>(255 - share), p[2] = static_cast<uint8_t>(i);
        p[3] = static_cast<uint8_t>(j);
      }
    }
  }
  const CapturedFrame want = reference(in, 50);
  for (ColorPath path : scale_paths())
    EXPECT_EQ(scale_frame_percent(in, 50, path).pixels, want.pixels) << static_cast<int>(path);
}

TEST(Scaling, RoundingByTheFloatBelowHalfIsRoundingHalfAwayFromZero) {
  // The vector kernels round v >= 0 as trunc(v + 0.49999997). Checked on every float in
  // [0.25, 1), where adding 0.5 itself would fail once, and on every float within 2^12 steps of
  // each multiple of 1/2 up to 512.
  auto check = [](float v) {
    const volatile float sum = v + color_detail::kBelowHalf;
    return static_cast<float>(static_cast<int>(sum)) == std::round(v);
  };
  for (uint32_t bits = std::bit_cast<uint32_t>(0.25f); bits < std::bit_cast<uint32_t>(1.0f);
       ++bits) {
    ASSERT_TRUE(check(std::bit_cast<float>(bits))) << std::bit_cast<float>(bits);
  }
  for (int half = 2; half <= 1024; ++half) {
    const uint32_t at = std::bit_cast<uint32_t>(static_cast<float>(half) / 2);
    for (uint32_t bits = at - 4096; bits <= at + 4096; ++bits)
      ASSERT_TRUE(check(std::bit_cast<float>(bits))) << std::bit_cast<float>(bits);
  }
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
