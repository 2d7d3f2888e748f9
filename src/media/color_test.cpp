#include "media/color.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace kestrovan::media {
namespace {

// The conversion written out once more, straight from its definition: the average of the
// pixels of each block that lie inside the picture, the formula evaluated left to right in
// single precision, std::round, clamp.
uint8_t ref_byte(float v) {
  return static_cast<uint8_t>(std::fmin(std::fmax(std::round(v), 0.0f), 255.0f));
}

struct RefPicture {
  std::vector<uint8_t> y, u, v;  // packed planes, chroma interleaved not applied
  size_t chroma_w = 0, chroma_h = 0;
};

void reference(const std::vector<uint8_t>& bgra,
               uint32_t w,
               uint32_t h,
               unsigned shift,
               RefPicture& out) {
  out.y.resize(size_t{w} * h);
  for (size_t i = 0; i < size_t{w} * h; ++i) {
    const float r = bgra[4 * i + 2], g = bgra[4 * i + 1], b = bgra[4 * i];
    out.y[i] = ref_byte(16.0f + 0.257f * r + 0.504f * g + 0.098f * b);
  }
  out.chroma_w = (w + shift) >> shift;
  out.chroma_h = (h + shift) >> shift;
  out.u.resize(out.chroma_w * out.chroma_h);
  out.v.resize(out.u.size());
  for (size_t br = 0; br < out.chroma_h; ++br) {
    for (size_t bc = 0; bc < out.chroma_w; ++bc) {
      float r = 0, g = 0, b = 0;
      int count = 0;
      for (size_t y = br << shift; y <= std::min<size_t>((br << shift) + shift, h - 1); ++y) {
        for (size_t x = bc << shift; x <= std::min<size_t>((bc << shift) + shift, w - 1); ++x) {
          const uint8_t* p = &bgra[4 * (y * w + x)];
          b += p[0], g += p[1], r += p[2];
          ++count;
        }
      }
      r /= static_cast<float>(count), g /= static_cast<float>(count),
          b /= static_cast<float>(count);
      out.u[br * out.chroma_w + bc] = ref_byte(128.0f - 0.148f * r - 0.291f * g + 0.439f * b);
      out.v[br * out.chroma_w + bc] = ref_byte(128.0f + 0.439f * r - 0.368f * g - 0.071f * b);
    }
  }
}

RefPicture reference(const std::vector<uint8_t>& bgra, uint32_t w, uint32_t h, unsigned shift) {
  RefPicture out;
  reference(bgra, w, h, shift, out);
  return out;
}

std::vector<uint8_t> random_picture(uint32_t w, uint32_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> px(size_t{w} * h * 4);
  for (auto& b : px)
    b = static_cast<uint8_t>(rng());
  return px;
}

std::vector<uint8_t> uniform_picture(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> px;
  for (size_t i = 0; i < size_t{w} * h; ++i)
    px.insert(px.end(), {b, g, r, 255});
  return px;
}

// Planar output with padded strides; the padding keeps a canary value.
struct PlanarOut {
  static constexpr uint8_t kCanary = 0xa5;
  PlanarOut(uint32_t w, uint32_t h, unsigned shift)
      : cw((w + shift) >> shift),
        ch((h + shift) >> shift),
        y_stride(w + 3),
        c_stride(cw + 5),
        y(y_stride * h, kCanary),
        u(c_stride * ch, kCanary),
        v(c_stride * ch, kCanary) {}
  size_t cw, ch, y_stride, c_stride;
  std::vector<uint8_t> y, u, v;

  ColorResult convert(const std::vector<uint8_t>& bgra,
                      uint32_t w,
                      uint32_t h,
                      unsigned shift,
                      ColorPath path) {
    return bgra_to_yuv_planar(bgra, w, h, {y, y_stride}, {u, c_stride}, {v, c_stride}, shift, path);
  }
  // Compares with the reference and checks that the stride padding was left alone.
  void expect_matches(const RefPicture& ref, uint32_t w, uint32_t h) const {
    for (size_t row = 0; row < h; ++row) {
      for (size_t x = 0; x < y_stride; ++x) {
        const uint8_t want = x < w ? ref.y[row * w + x] : kCanary;
        ASSERT_EQ(y[row * y_stride + x], want) << "Y at " << x << "," << row;
      }
    }
    for (size_t row = 0; row < ch; ++row) {
      for (size_t x = 0; x < c_stride; ++x) {
        ASSERT_EQ(u[row * c_stride + x], x < cw ? ref.u[row * cw + x] : kCanary)
            << "U at " << x << "," << row;
        ASSERT_EQ(v[row * c_stride + x], x < cw ? ref.v[row * cw + x] : kCanary)
            << "V at " << x << "," << row;
      }
    }
  }
};

std::vector<ColorPath> paths() {
  std::vector<ColorPath> p{ColorPath::Portable};
  if (color_avx2_available())
    p.push_back(ColorPath::Avx2);
  if (color_avx512_available())
    p.push_back(ColorPath::Avx512);
  return p;
}

TEST(ColorConversion, PrimaryColoursGiveTheirLimitedRangeValues) {
  struct Case {
    const char* name;
    uint8_t r, g, b;
    uint8_t y, u, v;
  } cases[] = {
      {"black", 0, 0, 0, 16, 128, 128},  {"white", 255, 255, 255, 235, 128, 128},
      {"red", 255, 0, 0, 82, 90, 240},   {"green", 0, 255, 0, 145, 54, 34},
      {"blue", 0, 0, 255, 41, 240, 110},
  };
  for (const Case& c : cases) {
    for (ColorPath path : paths()) {
      for (unsigned shift : {0u, 1u}) {
        // 37x5: full vector blocks, a scalar tail and an odd last column and row.
        const uint32_t w = 37, h = 5;
        const auto px = uniform_picture(w, h, c.r, c.g, c.b);
        PlanarOut out(w, h, shift);
        ASSERT_TRUE(out.convert(px, w, h, shift, path));
        RefPicture want;
        want.y.assign(size_t{w} * h, c.y);
        want.u.assign(out.cw * out.ch, c.u);
        want.v.assign(out.cw * out.ch, c.v);
        SCOPED_TRACE(c.name);
        out.expect_matches(want, w, h);
      }
      const uint32_t w = 36, h = 5;
      std::vector<uint8_t> nv12(nv12_size(w, h));
      ASSERT_TRUE(bgra_to_nv12(uniform_picture(w, h, c.r, c.g, c.b), w, h, nv12, path));
      for (size_t i = 0; i < size_t{w} * h; ++i)
        ASSERT_EQ(nv12[i], c.y) << c.name;
      for (size_t i = size_t{w} * h; i < nv12.size(); i += 2) {
        ASSERT_EQ(nv12[i], c.u) << c.name;
        ASSERT_EQ(nv12[i + 1], c.v) << c.name;
      }
    }
  }
}

TEST(ColorConversion, OddEdgesAverageOnlyThePixelsInside) {
  // 3x3 4:2:0: the last chroma column covers one column of two rows, the last row two pixels of
  // one row, the corner one pixel.
  const uint32_t w = 3, h = 3;
  std::vector<uint8_t> px = uniform_picture(w, h, 0, 0, 0);
  auto set = [&](int x, int y, uint8_t r, uint8_t g, uint8_t b) {
    uint8_t* p = &px[4 * (y * w + x)];
    p[0] = b, p[1] = g, p[2] = r;
  };
  set(2, 0, 255, 0, 0);  // with (2,1) black: R average 127.5
  set(0, 2, 0, 0, 255);  // with (1,2) black: B average 127.5
  set(2, 2, 0, 255, 0);  // alone: pure green
  for (ColorPath path : paths()) {
    PlanarOut out(w, h, 1);
    ASSERT_TRUE(out.convert(px, w, h, 1, path));
    EXPECT_EQ(out.u[1], 109);             // round(128 - 0.148 x 127.5) = round(109.13)
    EXPECT_EQ(out.v[1], 184);             // round(128 + 0.439 x 127.5) = round(183.97)
    EXPECT_EQ(out.u[out.c_stride], 184);  // round(128 + 0.439 x 127.5)
    EXPECT_EQ(out.v[out.c_stride], 119);  // round(128 - 0.071 x 127.5) = round(118.95)
    EXPECT_EQ(out.u[out.c_stride + 1], 54);
    EXPECT_EQ(out.v[out.c_stride + 1], 34);
  }
}

TEST(ColorConversion, EveryPathMatchesTheFormulaOnOddSizes) {
  const std::pair<uint32_t, uint32_t> sizes[] = {{1, 1},  {2, 1},  {3, 3},  {33, 17},
                                                 {67, 3}, {64, 2}, {129, 9}};
  uint32_t seed = 1;
  for (auto [w, h] : sizes) {
    const auto px = random_picture(w, h, seed++);
    for (unsigned shift : {0u, 1u}) {
      const RefPicture ref = reference(px, w, h, shift);
      for (ColorPath path : paths()) {
        SCOPED_TRACE(testing::Message()
                     << w << "x" << h << " shift " << shift << " path " << static_cast<int>(path));
        PlanarOut out(w, h, shift);
        ASSERT_TRUE(out.convert(px, w, h, shift, path));
        out.expect_matches(ref, w, h);
        if (shift == 1 && w % 2 == 0) {
          std::vector<uint8_t> nv12(nv12_size(w, h) + 1, PlanarOut::kCanary);
          ASSERT_TRUE(bgra_to_nv12(px, w, h, nv12, path));
          ASSERT_TRUE(std::equal(ref.y.begin(), ref.y.end(), nv12.begin()));
          for (size_t i = 0; i < ref.u.size(); ++i) {
            const size_t row = i / ref.chroma_w, col = i % ref.chroma_w;
            const size_t at = size_t{w} * h + row * w + 2 * col;
            ASSERT_EQ(nv12[at], ref.u[i]);
            ASSERT_EQ(nv12[at + 1], ref.v[i]);
          }
          EXPECT_EQ(nv12.back(), PlanarOut::kCanary);
        }
      }
    }
  }
}

// A conversion's planes, packed (strides equal to the widths); kept between paths, as the large
// pictures make allocation a good part of the tests' time under the sanitizers.
struct Converted {
  std::vector<uint8_t> y, u, v, nv12;

  void planar(const std::vector<uint8_t>& px, uint32_t w, uint32_t h, unsigned shift, ColorPath p) {
    const size_t cw = (w + shift) >> shift, ch = (h + shift) >> shift;
    y.resize(size_t{w} * h), u.resize(cw * ch), v.resize(cw * ch);
    EXPECT_TRUE(bgra_to_yuv_planar(px, w, h, {y, w}, {u, cw}, {v, cw}, shift, p));
  }
  // NV12, split back into planes.
  void nv12_planes(const std::vector<uint8_t>& px, uint32_t w, uint32_t h, ColorPath p) {
    nv12.resize(nv12_size(w, h));
    EXPECT_TRUE(bgra_to_nv12(px, w, h, nv12, p));
    const size_t luma = size_t{w} * h, chroma = (nv12.size() - luma) / 2;
    y.assign(nv12.begin(), nv12.begin() + luma), u.resize(chroma), v.resize(chroma);
    for (size_t i = 0; i < chroma; ++i)
      u[i] = nv12[luma + 2 * i], v[i] = nv12[luma + 2 * i + 1];
  }
};

// The first place two planes differ, for a readable failure.
std::string first_difference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
  if (got.size() != want.size())
    return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size());
  if (std::memcmp(got.data(), want.data(), got.size()) == 0)
    return "none";
  const auto at = std::mismatch(got.begin(), got.end(), want.begin());
  return "at sample " + std::to_string(at.first - got.begin()) + ": " + std::to_string(*at.first) +
         " for " + std::to_string(*at.second);
}

void expect_planes(const Converted& got, const RefPicture& want, const std::string& what) {
  EXPECT_EQ(first_difference(got.y, want.y), "none") << what << ", Y";
  EXPECT_EQ(first_difference(got.u, want.u), "none") << what << ", U";
  EXPECT_EQ(first_difference(got.v, want.v), "none") << what << ", V";
}

std::string path_name(ColorPath path) {
  switch (path) {
    case ColorPath::Portable:
      return "portable";
    case ColorPath::Avx2:
      return "AVX2";
    case ColorPath::Avx512:
      return "AVX-512";
    case ColorPath::Auto:
      break;
  }
  return "auto";
}

// Checks every path on a picture given as bands of two rows, one band at a time: the pictures
// are large, and small buffers reused keep the tests quick under the sanitizers.
void check_bands(uint32_t w,
                 uint32_t bands,
                 const std::function<void(uint32_t band, std::vector<uint8_t>& px)>& make,
                 bool with_444) {
  std::vector<uint8_t> px(size_t{w} * 2 * 4);
  Converted out;
  RefPicture half, full;
  for (uint32_t band = 0; band < bands; ++band) {
    make(band, px);
    reference(px, w, 2, 1, half);
    if (with_444)
      reference(px, w, 2, 0, full);
    for (ColorPath path : paths()) {
      const std::string what = path_name(path) + " band " + std::to_string(band);
      if (with_444) {
        out.planar(px, w, 2, 0, path);
        expect_planes(out, full, what + " 4:4:4");
      }
      out.planar(px, w, 2, 1, path);
      expect_planes(out, half, what + " 4:2:0");
      out.nv12_planes(px, w, 2, path);
      expect_planes(out, half, what + " NV12");
      if (testing::Test::HasFailure())
        return;
    }
  }
}

TEST(ColorConversion, EveryPathMatchesTheFormulaOnEveryColour) {
  // Every 24-bit colour once, in a 4096x4096 picture: 4:4:4 sees each as a pixel, 4:2:0 and NV12
  // see 2^22 blocks of four of them.
  check_bands(
      4096, 2048,
      [](uint32_t band, std::vector<uint8_t>& px) {
        for (uint32_t i = 0; i < 8192; ++i) {
          const uint32_t c = band * 8192 + i;
          px[4 * i] = static_cast<uint8_t>(c), px[4 * i + 1] = static_cast<uint8_t>(c >> 8);
          px[4 * i + 2] = static_cast<uint8_t>(c >> 16), px[4 * i + 3] = 0x5a;
        }
      },
      true);
}

TEST(ColorConversion, EveryPathMatchesTheFormulaOnEveryBlockSumOfEachChannel) {
  // 1021 x 1021 blocks: block (i, j) sums to i in R and j in G (every pair of sums 0..1020 once)
  // and to a spread of values in B, its four pixels taking the sums in varied ways.
  const uint32_t blocks = 1021;
  check_bands(
      2 * blocks, blocks,
      [](uint32_t i, std::vector<uint8_t>& px) {
        auto share = [](uint32_t sum, uint32_t k) {  // pixel k's share of a sum, k = 0..3
          const uint32_t order[4][4] = {{0, 1, 2, 3}, {3, 2, 1, 0}, {1, 3, 0, 2}, {2, 0, 3, 1}};
          const int64_t rest = int64_t{sum} - 255 * int64_t{order[sum % 4][k]};
          return static_cast<uint8_t>(std::clamp<int64_t>(rest, 0, 255));
        };
        for (uint32_t j = 0; j < blocks; ++j) {
          const uint32_t sums[3] = {(i * 389 + j * 211) % blocks, j, i};  // B, G, R
          for (uint32_t k = 0; k < 4; ++k) {
            uint8_t* p = &px[4 * ((k / 2) * 2 * blocks + 2 * j + k % 2)];
            for (int c = 0; c < 3; ++c)
              p[c] = share(sums[c], k);
            p[3] = static_cast<uint8_t>(k * 85);
          }
        }
      },
      false);
}

TEST(ColorConversion, TooSmallDestinationsAreRefusedBeforeWriting) {
  const uint32_t w = 8, h = 6;
  const auto px = random_picture(w, h, 7);
  struct Case {
    const char* name;
    size_t y_stride, y_size, c_stride, u_size, v_size, src_size;
    unsigned shift;
  } cases[] = {
      {"Y stride below the width", 7, 100, 4, 12, 12, px.size(), 1},
      {"Y plane one byte short", 8, 47, 4, 12, 12, px.size(), 1},
      {"U plane one byte short", 8, 48, 4, 11, 12, px.size(), 1},
      {"V plane one byte short", 8, 48, 4, 12, 11, px.size(), 1},
      {"4:4:4 chroma sized for 4:2:0", 8, 48, 8, 12, 12, px.size(), 0},
      {"source one pixel short", 8, 48, 4, 12, 12, px.size() - 4, 1},
      {"shift of 2", 8, 48, 4, 12, 12, px.size(), 2},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> y(c.y_size, 0xa5), u(c.u_size, 0xa5), v(c.v_size, 0xa5);
    const auto r = bgra_to_yuv_planar(std::span(px).first(c.src_size), w, h, {y, c.y_stride},
                                      {u, c.c_stride}, {v, c.c_stride}, c.shift);
    EXPECT_FALSE(r) << c.name;
    for (auto* plane : {&y, &u, &v}) {
      EXPECT_TRUE(std::all_of(plane->begin(), plane->end(), [](uint8_t b) { return b == 0xa5; }))
          << c.name;
    }
  }
  std::vector<uint8_t> nv12(nv12_size(w, h) - 1, 0xa5);
  EXPECT_FALSE(bgra_to_nv12(px, w, h, nv12));
  EXPECT_FALSE(bgra_to_nv12(px, 7, h, nv12));  // odd width
  EXPECT_TRUE(std::all_of(nv12.begin(), nv12.end(), [](uint8_t b) { return b == 0xa5; }));
}

}  // namespace
}  // namespace kestrovan::media
