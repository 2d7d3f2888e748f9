// AVX2 row kernels: the same single-precision formula as the portable ones, eight samples at a
// time, with separate multiplies and adds in the same order (no fused multiply-add), so they
// give the same bytes. Each source row is read once for luma and chroma together.
//
// Rounding: for a single-precision v with 0.5 <= v < 2^23, truncating v + 0.5 equals rounding
// half away from zero (the addition only loses a bit when it carries into a new power of two,
// which is itself an integer). Every sample of the formula lies in 16..240, and for anything
// below 0.5 both ways clamp to 0, so the packs' saturation to 0..255 finishes the same clamp.
//
// Block averages: a chroma coefficient k times the average s / 4 of a 2x2 sum s is computed as
// (k / 4) x s. Both k / 4 and s / 4 are exact, so the exact products are equal and round alike.
#include "media/color_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KESTROVAN_AVX2 __attribute__((target("avx2")))
#endif

namespace kestrovan::media::color_detail {

#if defined(KESTROVAN_AVX2)
namespace {

// The R, G, B bytes of 8 pixels (or the sums of blocks) as 32-bit integers.
struct Channels {
  __m256i r, g, b;
};

KESTROVAN_AVX2 inline __m256i load8(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Byte shuffles that pick one channel of each pixel into the low byte of its 32-bit lane (the
// other bytes zero); shuffles run beside the floating-point work rather than competing with it.
KESTROVAN_AVX2 inline __m256i channel_picker(char c) {
  const char z = -1;  // a set top bit writes zero
  return _mm256_setr_epi8(c, z, z, z, char(c + 4), z, z, z, char(c + 8), z, z, z, char(c + 12), z,
                          z, z, c, z, z, z, char(c + 4), z, z, z, char(c + 8), z, z, z,
                          char(c + 12), z, z, z);
}

KESTROVAN_AVX2 inline Channels split(__m256i px) {
  return {_mm256_shuffle_epi8(px, channel_picker(2)), _mm256_shuffle_epi8(px, channel_picker(1)),
          _mm256_shuffle_epi8(px, channel_picker(0))};
}

// c0 + k1 x a + k2 x b + k3 x c, left to right, then rounded: 8 samples as 32-bit integers.
KESTROVAN_AVX2 inline __m256i
formula(float c0, float k1, __m256 a, float k2, __m256 b, float k3, __m256 c) {
  __m256 v = _mm256_add_ps(_mm256_set1_ps(c0), _mm256_mul_ps(_mm256_set1_ps(k1), a));
  v = _mm256_add_ps(v, _mm256_mul_ps(_mm256_set1_ps(k2), b));
  v = _mm256_add_ps(v, _mm256_mul_ps(_mm256_set1_ps(k3), c));
  return _mm256_cvttps_epi32(_mm256_add_ps(v, _mm256_set1_ps(0.5f)));
}

struct Floats {
  __m256 r, g, b;
};
KESTROVAN_AVX2 inline Floats to_float(const Channels& c) {
  return {_mm256_cvtepi32_ps(c.r), _mm256_cvtepi32_ps(c.g), _mm256_cvtepi32_ps(c.b)};
}

KESTROVAN_AVX2 inline __m256i luma8(const Floats& c) {
  return formula(16.0f, 0.257f, c.r, 0.504f, c.g, 0.098f, c.b);
}
// 128 - 0.148 R is 128 + (-0.148) R exactly, since negation is exact. `q` is 1 for single
// pixels and 0.25 for 2x2 sums.
KESTROVAN_AVX2 inline __m256i u8(const Floats& c, float q) {
  return formula(128.0f, -0.148f * q, c.r, -0.291f * q, c.g, 0.439f * q, c.b);
}
KESTROVAN_AVX2 inline __m256i v8(const Floats& c, float q) {
  return formula(128.0f, 0.439f * q, c.r, -0.368f * q, c.g, -0.071f * q, c.b);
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
  __m256i w = _mm256_packs_epi32(a, b);             // a0-3 b0-3 | a4-7 b4-7
  w = _mm256_permute4x64_epi64(w, 0xd8);            // a0-7 | b0-7
  const __m256i bytes = _mm256_packus_epi16(w, w);  // a0-7 a0-7 | b0-7 b0-7
  return _mm_unpacklo_epi64(_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1));
}

KESTROVAN_AVX2 inline void store32(uint8_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}
KESTROVAN_AVX2 inline void store16(uint8_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

KESTROVAN_AVX2 void row444_avx2(const uint8_t* bgra, uint8_t* y, uint8_t* u, uint8_t* v, size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const Floats c0 = to_float(split(load8(bgra + i * 4)));
    const Floats c1 = to_float(split(load8(bgra + i * 4 + 32)));
    store16(y + i, pack16(luma8(c0), luma8(c1)));
    store16(u + i, pack16(u8(c0, 1.0f), u8(c1, 1.0f)));
    store16(v + i, pack16(v8(c0, 1.0f), v8(c1, 1.0f)));
  }
  if (i < n)
    portable_kernels().row444(bgra + i * 4, y + i, u + i, v + i, n - i);
}

// Sums of 8 2x2 blocks from 8 pixels of each row in two halves: the rows added per pixel, then
// neighbouring columns. hadd works within 128-bit lanes and gives blocks 0 1 4 5 2 3 6 7, which
// the permute puts in order.
KESTROVAN_AVX2 inline __m256i block_sums(__m256i a0, __m256i b0, __m256i a1, __m256i b1) {
  const __m256i pairs = _mm256_hadd_epi32(_mm256_add_epi32(a0, b0), _mm256_add_epi32(a1, b1));
  return _mm256_permutevar8x32_epi32(pairs, _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7));
}

KESTROVAN_AVX2 inline Floats block_floats(const Channels& a0,
                                          const Channels& b0,
                                          const Channels& a1,
                                          const Channels& b1) {
  return to_float(Channels{block_sums(a0.r, b0.r, a1.r, b1.r), block_sums(a0.g, b0.g, a1.g, b1.g),
                           block_sums(a0.b, b0.b, a1.b, b1.b)});
}

// One step of the 4:2:0 kernels: 32 pixels of each row, 16 blocks. Writes both luma rows and
// gives the blocks' U and V as 16 bytes each.
KESTROVAN_AVX2 inline void step420(const uint8_t* row0,
                                   const uint8_t* row1,
                                   uint8_t* y0,
                                   uint8_t* y1,
                                   __m128i& u,
                                   __m128i& v) {
  Channels a[4], b[4];
  __m256i ya[4], yb[4];
  for (int k = 0; k < 4; ++k) {
    a[k] = split(load8(row0 + 32 * k));
    b[k] = split(load8(row1 + 32 * k));
    ya[k] = luma8(to_float(a[k]));
    yb[k] = luma8(to_float(b[k]));
  }
  store32(y0, pack32(ya[0], ya[1], ya[2], ya[3]));
  store32(y1, pack32(yb[0], yb[1], yb[2], yb[3]));
  const Floats lo = block_floats(a[0], b[0], a[1], b[1]);
  const Floats hi = block_floats(a[2], b[2], a[3], b[3]);
  u = pack16(u8(lo, 0.25f), u8(hi, 0.25f));
  v = pack16(v8(lo, 0.25f), v8(hi, 0.25f));
}

KESTROVAN_AVX2 void rows420_avx2(const uint8_t* row0,
                                 const uint8_t* row1,
                                 uint8_t* y0,
                                 uint8_t* y1,
                                 uint8_t* u,
                                 uint8_t* v,
                                 size_t blocks) {
  size_t i = 0;
  for (; i + 16 <= blocks; i += 16) {
    __m128i us, vs;
    step420(row0 + i * 8, row1 + i * 8, y0 + 2 * i, y1 + 2 * i, us, vs);
    store16(u + i, us);
    store16(v + i, vs);
  }
  if (i < blocks) {
    portable_kernels().rows420(row0 + i * 8, row1 + i * 8, y0 + 2 * i, y1 + 2 * i, u + i, v + i,
                               blocks - i);
  }
}

KESTROVAN_AVX2 void rows420_nv12_avx2(const uint8_t* row0,
                                      const uint8_t* row1,
                                      uint8_t* y0,
                                      uint8_t* y1,
                                      uint8_t* uv,
                                      size_t blocks) {
  size_t i = 0;
  for (; i + 16 <= blocks; i += 16) {
    __m128i us, vs;
    step420(row0 + i * 8, row1 + i * 8, y0 + 2 * i, y1 + 2 * i, us, vs);
    store16(uv + 2 * i, _mm_unpacklo_epi8(us, vs));
    store16(uv + 2 * i + 16, _mm_unpackhi_epi8(us, vs));
  }
  if (i < blocks) {
    portable_kernels().rows420_nv12(row0 + i * 8, row1 + i * 8, y0 + 2 * i, y1 + 2 * i, uv + 2 * i,
                                    blocks - i);
  }
}

}  // namespace

const RowKernels* avx2_kernels() {
  static const RowKernels kernels{row444_avx2, rows420_avx2, rows420_nv12_avx2};
  return &kernels;
}
#else
const RowKernels* avx2_kernels() {
  return nullptr;
}
#endif

}  // namespace kestrovan::media::color_detail
