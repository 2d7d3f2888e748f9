// AVX2 row kernels: the same single-precision formula as the portable ones, eight samples at a
// time, with separate multiplies and adds in the same order (no fused multiply-add), so they
// give the same bytes.
//
// Rounding: for a single-precision v with 0.5 <= v < 2^23, truncating v + 0.5 equals rounding
// half away from zero (the addition only loses a bit when it carries into a new power of two,
// which is itself an integer). Every sample of the formula lies in 16..240, and for anything
// below 0.5 both ways clamp to 0, so the packs' saturation to 0..255 finishes the same clamp.
#include "media/color_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KESTROVAN_AVX2 __attribute__((target("avx2")))
#endif

namespace kestrovan::media::color_detail {

#if defined(KESTROVAN_AVX2)
namespace {

struct Channels {
  __m256 r, g, b;
};

// Splits 8 BGRA pixels into R, G, B as 32-bit floats.
KESTROVAN_AVX2 inline Channels channels_of(__m256i px) {
  const __m256i mask = _mm256_set1_epi32(0xff);
  return {_mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(px, 16), mask)),
          _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(px, 8), mask)),
          _mm256_cvtepi32_ps(_mm256_and_si256(px, mask))};
}

// c0 + k1 x a + k2 x b + k3 x c, left to right, then rounded: 8 samples as 32-bit integers.
KESTROVAN_AVX2 inline __m256i formula(float c0, float k1, __m256 a, float k2, __m256 b, float k3,
                                      __m256 c) {
  __m256 v = _mm256_add_ps(_mm256_set1_ps(c0), _mm256_mul_ps(_mm256_set1_ps(k1), a));
  v = _mm256_add_ps(v, _mm256_mul_ps(_mm256_set1_ps(k2), b));
  v = _mm256_add_ps(v, _mm256_mul_ps(_mm256_set1_ps(k3), c));
  return _mm256_cvttps_epi32(_mm256_add_ps(v, _mm256_set1_ps(0.5f)));
}

KESTROVAN_AVX2 inline __m256i luma8(const Channels& c) {
  return formula(16.0f, 0.257f, c.r, 0.504f, c.g, 0.098f, c.b);
}
// U and V take R, G, B with the signs folded into the constants: 128 - 0.148 R is
// 128 + (-0.148) R exactly, since negation is exact.
KESTROVAN_AVX2 inline __m256i u8(const Channels& c) {
  return formula(128.0f, -0.148f, c.r, -0.291f, c.g, 0.439f, c.b);
}
KESTROVAN_AVX2 inline __m256i v8(const Channels& c) {
  return formula(128.0f, 0.439f, c.r, -0.368f, c.g, -0.071f, c.b);
}

// 32 samples (four vectors of 8 in order) to 32 bytes in order, saturating to 0..255.
KESTROVAN_AVX2 inline __m256i pack32(__m256i a, __m256i b, __m256i c, __m256i d) {
  const __m256i ab = _mm256_packs_epi32(a, b);  // a0-3 b0-3 | a4-7 b4-7
  const __m256i cd = _mm256_packs_epi32(c, d);
  const __m256i bytes = _mm256_packus_epi16(ab, cd);  // a0-3 b0-3 c0-3 d0-3 | a4-7 ...
  return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// 16 samples (two vectors of 8 in order) to 16 bytes in order.
KESTROVAN_AVX2 inline __m128i pack16(__m256i a, __m256i b) {
  __m256i w = _mm256_packs_epi32(a, b);      // a0-3 b0-3 | a4-7 b4-7
  w = _mm256_permute4x64_epi64(w, 0xd8);     // a0-7 | b0-7
  const __m256i bytes = _mm256_packus_epi16(w, w);  // a0-7 a0-7 | b0-7 b0-7
  return _mm_unpacklo_epi64(_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1));
}

KESTROVAN_AVX2 inline __m256i load8(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

KESTROVAN_AVX2 void luma_avx2(const uint8_t* bgra, uint8_t* y, size_t n) {
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const uint8_t* p = bgra + i * 4;
    const __m256i out = pack32(luma8(channels_of(load8(p))), luma8(channels_of(load8(p + 32))),
                               luma8(channels_of(load8(p + 64))),
                               luma8(channels_of(load8(p + 96))));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + i), out);
  }
  if (i < n) portable_kernels().luma(bgra + i * 4, y + i, n - i);
}

KESTROVAN_AVX2 void chroma444_avx2(const uint8_t* bgra, uint8_t* u, uint8_t* v, size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const uint8_t* p = bgra + i * 4;
    const Channels c0 = channels_of(load8(p));
    const Channels c1 = channels_of(load8(p + 32));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + i), pack16(u8(c0), u8(c1)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + i), pack16(v8(c0), v8(c1)));
  }
  if (i < n) portable_kernels().chroma444(bgra + i * 4, u + i, v + i, n - i);
}

// The channel sums of 8 2x2 blocks: 16 pixels of each row, as vectors of 8 32-bit sums.
struct BlockSums {
  __m256i r, g, b;
};

// One channel of 8 blocks: the two rows added per pixel, then neighbouring columns added. hadd
// works within 128-bit lanes and gives blocks 0 1 4 5 2 3 6 7, which the permute puts in order.
template <int Shift>
KESTROVAN_AVX2 inline __m256i channel_sums(__m256i a0, __m256i a1, __m256i b0, __m256i b1) {
  const __m256i mask = _mm256_set1_epi32(0xff);
  const __m256i lo = _mm256_add_epi32(_mm256_and_si256(_mm256_srli_epi32(a0, Shift), mask),
                                      _mm256_and_si256(_mm256_srli_epi32(b0, Shift), mask));
  const __m256i hi = _mm256_add_epi32(_mm256_and_si256(_mm256_srli_epi32(a1, Shift), mask),
                                      _mm256_and_si256(_mm256_srli_epi32(b1, Shift), mask));
  const __m256i pairs = _mm256_hadd_epi32(lo, hi);
  return _mm256_permutevar8x32_epi32(pairs, _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7));
}

KESTROVAN_AVX2 inline BlockSums block_sums(const uint8_t* row0, const uint8_t* row1) {
  const __m256i a0 = load8(row0), a1 = load8(row0 + 32);
  const __m256i b0 = load8(row1), b1 = load8(row1 + 32);
  return {channel_sums<16>(a0, a1, b0, b1), channel_sums<8>(a0, a1, b0, b1),
          channel_sums<0>(a0, a1, b0, b1)};
}

KESTROVAN_AVX2 inline Channels block_average(const BlockSums& s) {
  const __m256 quarter = _mm256_set1_ps(0.25f);
  return {_mm256_mul_ps(_mm256_cvtepi32_ps(s.r), quarter),
          _mm256_mul_ps(_mm256_cvtepi32_ps(s.g), quarter),
          _mm256_mul_ps(_mm256_cvtepi32_ps(s.b), quarter)};
}

KESTROVAN_AVX2 void chroma420_avx2(const uint8_t* row0, const uint8_t* row1, uint8_t* u,
                                   uint8_t* v, size_t blocks) {
  size_t i = 0;
  for (; i + 16 <= blocks; i += 16) {
    const Channels c0 = block_average(block_sums(row0 + i * 8, row1 + i * 8));
    const Channels c1 = block_average(block_sums(row0 + i * 8 + 64, row1 + i * 8 + 64));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + i), pack16(u8(c0), u8(c1)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + i), pack16(v8(c0), v8(c1)));
  }
  if (i < blocks) portable_kernels().chroma420(row0 + i * 8, row1 + i * 8, u + i, v + i, blocks - i);
}

KESTROVAN_AVX2 void chroma420_nv12_avx2(const uint8_t* row0, const uint8_t* row1, uint8_t* uv,
                                        size_t blocks) {
  size_t i = 0;
  for (; i + 16 <= blocks; i += 16) {
    const Channels c0 = block_average(block_sums(row0 + i * 8, row1 + i * 8));
    const Channels c1 = block_average(block_sums(row0 + i * 8 + 64, row1 + i * 8 + 64));
    const __m128i us = pack16(u8(c0), u8(c1));
    const __m128i vs = pack16(v8(c0), v8(c1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + 2 * i), _mm_unpacklo_epi8(us, vs));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + 2 * i + 16), _mm_unpackhi_epi8(us, vs));
  }
  if (i < blocks) {
    portable_kernels().chroma420_nv12(row0 + i * 8, row1 + i * 8, uv + 2 * i, blocks - i);
  }
}

}  // namespace

const RowKernels* avx2_kernels() {
  static const RowKernels kernels{luma_avx2, chroma444_avx2, chroma420_avx2, chroma420_nv12_avx2};
  return &kernels;
}
#else
const RowKernels* avx2_kernels() { return nullptr; }
#endif

}  // namespace kestrovan::media::color_detail
