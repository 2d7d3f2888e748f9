// AVX2 row kernels: the portable kernels' single-precision formula, eight samples at a time, with
// the additions in the same order, so they give the same bytes. Each source row is read once for
// luma and chroma together.
//
// Products without conversions. A byte x placed in the low mantissa bits of F = 2^23 + m x
// (m is 1, or 256 for a byte left at bits 8..15) needs no conversion instruction: the pixel's
// alpha byte is replaced by the top byte of 2^23 and the channel masked or shuffled out. Then
// fma(F, k / m, -(k / m) 2^23) is k x rounded once, exactly the product the formula rounds:
// k / m and (k / m) 2^23 are exact, and the fused operation rounds (k / m) (F - 2^23) = k x once.
// This moves the work of conversion to the multiplier pipes, off the adders that limit the kernels.
//
// Block sums. The chroma of a 2x2 block is k x (s / 4) for the block's channel sum s, which is
// (k / 4) x s exactly (both divisions by 4 are exact). The four words 2^23 + m x of a block are
// added as integers: that gives the bits of 2^23 four times plus m s (mod 2^32), and one more
// integer addition turns it back into 2^23 + m s (m s is below 2^23 as s is at most 1020).
//
// Rounding: kBelowHalf. Every sample lies in 16..240, so the packs' saturation never acts.
#include "media/color_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KESTROVAN_AVX2 __attribute__((target("avx2,fma")))
// The steps must be inlined into their loops, or their constants go through memory at every call.
#define KESTROVAN_AVX2_INLINE __attribute__((target("avx2,fma"), always_inline)) inline
#endif

namespace kestrovan::media::color_detail {

#if defined(KESTROVAN_AVX2)
namespace {

constexpr int kTwo23Bits = 0x4B000000;
constexpr float kTwo23 = 8388608.0f;
// Added to the integer sum of four words in the 2^23 + m x form: 2^23's bits minus four times them.
constexpr int kSumOfFourFix = static_cast<int>(0x1F000000u);

// A pixel's R, G, B in the 2^23 + m x form: R and B with m 1, G with m 256.
struct Samples {
  __m256i r, g, b;
};

KESTROVAN_AVX2_INLINE __m256i load(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

KESTROVAN_AVX2_INLINE Samples split(__m256i px) {
  const char z = -1;  // a set top bit writes zero
  const __m256i r_pick = _mm256_setr_epi8(2, z, z, 3, 6, z, z, 7, 10, z, z, 11, 14, z, z, 15,  //
                                          2, z, z, 3, 6, z, z, 7, 10, z, z, 11, 14, z, z, 15);
  const __m256i p = _mm256_blendv_epi8(px, _mm256_set1_epi32(kTwo23Bits),
                                       _mm256_set1_epi32(static_cast<int>(0xFF000000u)));
  return {_mm256_shuffle_epi8(p, r_pick),
          _mm256_and_si256(p, _mm256_set1_epi32(static_cast<int>(0xFF00FF00u))),
          _mm256_and_si256(p, _mm256_set1_epi32(static_cast<int>(0xFF0000FFu)))};
}

// A coefficient k for samples 2^23 + m x; `scale` is 1 / m, times 1/4 for block sums.
struct Coef {
  __m256 k, offset;
};
KESTROVAN_AVX2_INLINE Coef coef(float k, float scale) {
  return {_mm256_set1_ps(k * scale), _mm256_set1_ps(-(k * scale) * kTwo23)};
}
KESTROVAN_AVX2_INLINE __m256 times(__m256i f, const Coef& c) {
  return _mm256_fmadd_ps(_mm256_castsi256_ps(f), c.k, c.offset);
}

// One of the three formulas: bias + k_R R + k_G G + k_B B.
struct Formula {
  __m256 bias;
  Coef r, g, b;
};
// `scale` is 1 for pixels and 1/4 for block sums.
KESTROVAN_AVX2_INLINE Formula formula(float bias, float kr, float kg, float kb, float scale) {
  return {_mm256_set1_ps(bias), coef(kr, scale), coef(kg, scale / 256.0f), coef(kb, scale)};
}

// The formula left to right, rounded: 8 samples as 32-bit integers.
KESTROVAN_AVX2_INLINE __m256i apply(const Formula& f, const Samples& s) {
  __m256 v = _mm256_add_ps(f.bias, times(s.r, f.r));
  v = _mm256_add_ps(v, times(s.g, f.g));
  v = _mm256_add_ps(v, times(s.b, f.b));
  return _mm256_cvttps_epi32(_mm256_add_ps(v, _mm256_set1_ps(kBelowHalf)));
}

struct Formulas {
  Formula y, u, v;
};
KESTROVAN_AVX2_INLINE Formulas formulas(float scale) {
  return {formula(kLumaBias, kLumaR, kLumaG, kLumaB, 1.0f),
          formula(kChromaBias, kUR, kUG, kUB, scale), formula(kChromaBias, kVR, kVG, kVB, scale)};
}

// 32 samples (four vectors of 8 in order) to 32 bytes in order.
KESTROVAN_AVX2_INLINE __m256i pack32(__m256i a, __m256i b, __m256i c, __m256i d) {
  const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d));
  // a0-3 b0-3 c0-3 d0-3 | a4-7 b4-7 c4-7 d4-7 as 32-bit groups
  return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

KESTROVAN_AVX2_INLINE void store(uint8_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}
KESTROVAN_AVX2_INLINE void store(uint8_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// 32 pixels: Y, U and V.
KESTROVAN_AVX2_INLINE void step444(const Formulas& f,
                                   const uint8_t* bgra,
                                   uint8_t* y,
                                   uint8_t* u,
                                   uint8_t* v) {
  const Samples s0 = split(load(bgra)), s1 = split(load(bgra + 32));
  const Samples s2 = split(load(bgra + 64)), s3 = split(load(bgra + 96));
  store(y, pack32(apply(f.y, s0), apply(f.y, s1), apply(f.y, s2), apply(f.y, s3)));
  store(u, pack32(apply(f.u, s0), apply(f.u, s1), apply(f.u, s2), apply(f.u, s3)));
  store(v, pack32(apply(f.v, s0), apply(f.v, s1), apply(f.v, s2), apply(f.v, s3)));
}

KESTROVAN_AVX2 void row444_avx2(const uint8_t* bgra, uint8_t* y, uint8_t* u, uint8_t* v, size_t n) {
  if (n < 32) {
    portable_kernels().row444(bgra, y, u, v, n);
    return;
  }
  const Formulas f = formulas(1.0f);
  size_t i = 0;
  for (; i + 32 <= n; i += 32)
    step444(f, bgra + 4 * i, y + i, u + i, v + i);
  if (i < n) {  // the last 32 pixels again, overlapping: the same bytes land on the same places
    i = n - 32;
    step444(f, bgra + 4 * i, y + i, u + i, v + i);
  }
}

KESTROVAN_AVX2_INLINE Samples add(const Samples& a, const Samples& b) {
  return {_mm256_add_epi32(a.r, b.r), _mm256_add_epi32(a.g, b.g), _mm256_add_epi32(a.b, b.b)};
}

// Channel sums of 8 2x2 blocks from the two rows' sums of pixels 0-7 (x) and 8-15 (y), in the
// block order 0 1 4 5 | 2 3 6 7 (the even and odd picks work within 128-bit lanes).
KESTROVAN_AVX2_INLINE __m256i pair_sums(__m256i x, __m256i y) {
  const __m256 a = _mm256_castsi256_ps(x), b = _mm256_castsi256_ps(y);
  const __m256i even = _mm256_castps_si256(_mm256_shuffle_ps(a, b, 0x88));
  const __m256i odd = _mm256_castps_si256(_mm256_shuffle_ps(a, b, 0xdd));
  return _mm256_add_epi32(_mm256_add_epi32(even, odd), _mm256_set1_epi32(kSumOfFourFix));
}

KESTROVAN_AVX2_INLINE Samples block_samples(const Samples& x, const Samples& y) {
  return {pair_sums(x.r, y.r), pair_sums(x.g, y.g), pair_sums(x.b, y.b)};
}

// Half a step of the 4:2:0 kernels: 16 pixels of each row, 8 blocks. Gives the luma of both rows
// as 16-bit samples (pixels 0-3 8-11 | 4-7 12-15) and the blocks' U and V as 32-bit ones.
struct HalfStep {
  __m256i y0, y1, u, v;
};
KESTROVAN_AVX2_INLINE HalfStep half420(const Formulas& f, const uint8_t* row0, const uint8_t* row1) {
  const Samples a0 = split(load(row0)), a1 = split(load(row0 + 32));
  const Samples b0 = split(load(row1)), b1 = split(load(row1 + 32));
  HalfStep h;
  h.y0 = _mm256_packs_epi32(apply(f.y, a0), apply(f.y, a1));
  h.y1 = _mm256_packs_epi32(apply(f.y, b0), apply(f.y, b1));
  const Samples blocks = block_samples(add(a0, b0), add(a1, b1));
  h.u = apply(f.u, blocks);
  h.v = apply(f.v, blocks);
  return h;
}

// 16 luma samples of each half (as half420 gives them) to 32 bytes in order.
KESTROVAN_AVX2_INLINE __m256i luma_bytes(__m256i lo, __m256i hi) {
  return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(lo, hi),
                                     _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// One step of the 4:2:0 kernels: 32 pixels of each row, 16 blocks. Writes both luma rows and gives
// the blocks' U and V packed as bytes: U of blocks 0 1 4 5 8 9 12 13, then V of those, in the low
// 128 bits; U of blocks 2 3 6 7 10 11 14 15, then V of those, in the high 128 bits.
KESTROVAN_AVX2_INLINE __m256i step420(const Formulas& f,
                                      const uint8_t* row0,
                                      const uint8_t* row1,
                                      uint8_t* y0,
                                      uint8_t* y1) {
  const HalfStep lo = half420(f, row0, row1);
  const HalfStep hi = half420(f, row0 + 64, row1 + 64);
  store(y0, luma_bytes(lo.y0, hi.y0));
  store(y1, luma_bytes(lo.y1, hi.y1));
  return _mm256_packus_epi16(_mm256_packs_epi32(lo.u, hi.u), _mm256_packs_epi32(lo.v, hi.v));
}

// The 32-bit groups of step420's result in the order 0 4 1 5 | 2 6 3 7.
KESTROVAN_AVX2_INLINE __m256i pair_groups(__m256i uv) {
  return _mm256_permutevar8x32_epi32(uv, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

KESTROVAN_AVX2_INLINE void step420_planar(const Formulas& f,
                                          const uint8_t* row0,
                                          const uint8_t* row1,
                                          uint8_t* y0,
                                          uint8_t* y1,
                                          uint8_t* u,
                                          uint8_t* v) {
  // After pair_groups each half holds blocks 0 1 4 5 2 3 6 7 8 9 12 13 10 11 14 15.
  const __m256i order = _mm256_setr_epi8(0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15,  //
                                         0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15);
  const __m256i uv = _mm256_shuffle_epi8(pair_groups(step420(f, row0, row1, y0, y1)), order);
  store(u, _mm256_castsi256_si128(uv));
  store(v, _mm256_extracti128_si256(uv, 1));
}

KESTROVAN_AVX2_INLINE void step420_nv12(const Formulas& f,
                                        const uint8_t* row0,
                                        const uint8_t* row1,
                                        uint8_t* y0,
                                        uint8_t* y1,
                                        uint8_t* uv) {
  // Interleaves each half's U and V bytes: U V of blocks 0 1, 4 5, 8 9, 12 13 (2 3, ... above).
  const __m256i zip = _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15,  //
                                       0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
  store(uv, pair_groups(_mm256_shuffle_epi8(step420(f, row0, row1, y0, y1), zip)));
}

KESTROVAN_AVX2 void rows420_avx2(const uint8_t* row0,
                                 const uint8_t* row1,
                                 uint8_t* y0,
                                 uint8_t* y1,
                                 uint8_t* u,
                                 uint8_t* v,
                                 size_t blocks) {
  if (blocks < 16) {
    portable_kernels().rows420(row0, row1, y0, y1, u, v, blocks);
    return;
  }
  const Formulas f = formulas(0.25f);
  for (size_t i = 0;; i += 16) {
    if (i + 16 > blocks)
      i = blocks - 16;  // the last 16 blocks again, overlapping
    step420_planar(f, row0 + 8 * i, row1 + 8 * i, y0 + 2 * i, y1 + 2 * i, u + i, v + i);
    if (i + 16 == blocks)
      break;
  }
}

KESTROVAN_AVX2 void rows420_nv12_avx2(const uint8_t* row0,
                                      const uint8_t* row1,
                                      uint8_t* y0,
                                      uint8_t* y1,
                                      uint8_t* uv,
                                      size_t blocks) {
  if (blocks < 16) {
    portable_kernels().rows420_nv12(row0, row1, y0, y1, uv, blocks);
    return;
  }
  const Formulas f = formulas(0.25f);
  for (size_t i = 0;; i += 16) {
    if (i + 16 > blocks)
      i = blocks - 16;
    step420_nv12(f, row0 + 8 * i, row1 + 8 * i, y0 + 2 * i, y1 + 2 * i, uv + 2 * i);
    if (i + 16 == blocks)
      break;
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
