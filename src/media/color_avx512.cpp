// AVX-512 row kernels: the AVX2 kernels' arithmetic (see color_avx2.cpp for the exact products
// without conversions, the block sums and the rounding) sixteen samples at a time. Same formula,
// same order, same bytes. With 32 vector registers the 4:2:0 kernels need no second phase. Rows
// too short for one step go to the AVX2 kernels, which every processor with AVX-512 F and BW runs.
#include "media/color_kernels.h"

#if defined(__x86_64__)
// GCC 12 warns inside its own AVX-512 headers, whose intrinsics start from undefined vectors.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>
#define KESTROVAN_AVX512 __attribute__((target("avx512f,avx512bw")))
#define KESTROVAN_AVX512_INLINE __attribute__((target("avx512f,avx512bw"), always_inline)) inline
#endif

namespace kestrovan::media::color_detail {

#if defined(KESTROVAN_AVX512)
namespace {

struct Samples {
  __m512i r, g, b;
};

KESTROVAN_AVX512_INLINE __m512i load(const uint8_t* p) {
  return _mm512_loadu_si512(p);
}

KESTROVAN_AVX512_INLINE Samples split(__m512i px) {
  // Per 32-bit lane: R to the low byte, the (replaced) alpha byte kept on top, zeros between.
  const __m512i r_pick = _mm512_set4_epi32(0x0f80800e, 0x0b80800a, 0x07808006, 0x03808002);
  // (px & 0x00ffffff) | -2^23's bits: the alpha byte becomes 0xcb.
  const __m512i p = _mm512_ternarylogic_epi32(px, _mm512_set1_epi32(0x00ffffff),
                                              _mm512_set1_epi32(kMinusTwo23Top), 0xea);
  return {_mm512_shuffle_epi8(p, r_pick),
          _mm512_and_si512(p, _mm512_set1_epi32(static_cast<int>(0xFF00FF00u))),
          _mm512_and_si512(p, _mm512_set1_epi32(static_cast<int>(0xFF0000FFu)))};
}

struct Coef {
  __m512 k, offset;
};
KESTROVAN_AVX512_INLINE Coef broadcast(FusedCoef c) {
  return {_mm512_set1_ps(c.k), _mm512_set1_ps(c.offset)};
}
KESTROVAN_AVX512_INLINE __m512 times(__m512i f, const Coef& c) {
  return _mm512_fmadd_ps(_mm512_castsi512_ps(f), c.k, c.offset);
}

struct Formula {
  __m512 bias;
  Coef r, g, b;
};
KESTROVAN_AVX512_INLINE Formula pixel_formula(float bias, float kr, float kg, float kb) {
  return {_mm512_set1_ps(bias), broadcast(pixel_coef(kr, 1.0f)), broadcast(pixel_coef(kg, 256.0f)),
          broadcast(pixel_coef(kb, 1.0f))};
}
KESTROVAN_AVX512_INLINE Formula sum_formula(float bias, float kr, float kg, float kb) {
  return {_mm512_set1_ps(bias), broadcast(sum_coef(kr, 1.0f)), broadcast(sum_coef(kg, 256.0f)),
          broadcast(sum_coef(kb, 1.0f))};
}

KESTROVAN_AVX512_INLINE __m512i apply(const Formula& f, const Samples& s) {
  __m512 v = _mm512_add_ps(f.bias, times(s.r, f.r));
  v = _mm512_add_ps(v, times(s.g, f.g));
  v = _mm512_add_ps(v, times(s.b, f.b));
  return _mm512_cvttps_epi32(_mm512_add_ps(v, _mm512_set1_ps(kBelowHalf)));
}

struct Formulas {
  Formula y, u, v;
};
KESTROVAN_AVX512_INLINE Formulas pixel_formulas() {
  return {pixel_formula(kLumaBias, kLumaR, kLumaG, kLumaB),
          pixel_formula(kChromaBias, kUR, kUG, kUB), pixel_formula(kChromaBias, kVR, kVG, kVB)};
}
KESTROVAN_AVX512_INLINE Formulas block_formulas() {
  return {pixel_formula(kLumaBias, kLumaR, kLumaG, kLumaB), sum_formula(kChromaBias, kUR, kUG, kUB),
          sum_formula(kChromaBias, kVR, kVG, kVB)};
}

// 64 samples (four vectors of 16 in order) to 64 bytes in order.
KESTROVAN_AVX512_INLINE __m512i pack64(__m512i a, __m512i b, __m512i c, __m512i d) {
  const __m512i bytes = _mm512_packus_epi16(_mm512_packs_epi32(a, b), _mm512_packs_epi32(c, d));
  // Each 128-bit lane L holds a, b, c, d 4L..4L+3 as 32-bit groups.
  return _mm512_permutexvar_epi32(
      _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15), bytes);
}

KESTROVAN_AVX512_INLINE void store(uint8_t* p, __m512i v) {
  _mm512_storeu_si512(p, v);
}
KESTROVAN_AVX512_INLINE void store(uint8_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// 64 pixels: Y, U and V.
KESTROVAN_AVX512_INLINE void step444(const Formulas& f,
                                     const uint8_t* bgra,
                                     uint8_t* y,
                                     uint8_t* u,
                                     uint8_t* v) {
  const Samples s0 = split(load(bgra)), s1 = split(load(bgra + 64));
  const Samples s2 = split(load(bgra + 128)), s3 = split(load(bgra + 192));
  store(y, pack64(apply(f.y, s0), apply(f.y, s1), apply(f.y, s2), apply(f.y, s3)));
  store(u, pack64(apply(f.u, s0), apply(f.u, s1), apply(f.u, s2), apply(f.u, s3)));
  store(v, pack64(apply(f.v, s0), apply(f.v, s1), apply(f.v, s2), apply(f.v, s3)));
}

KESTROVAN_AVX512 void row444_avx512(const uint8_t* bgra,
                                    uint8_t* y,
                                    uint8_t* u,
                                    uint8_t* v,
                                    size_t n) {
  if (n < 64) {
    avx2_kernels()->row444(bgra, y, u, v, n);
    return;
  }
  const Formulas f = pixel_formulas();
  size_t i = 0;
  for (; i + 64 <= n; i += 64)
    step444(f, bgra + 4 * i, y + i, u + i, v + i);
  if (i < n) {  // the last 64 pixels again, overlapping
    i = n - 64;
    step444(f, bgra + 4 * i, y + i, u + i, v + i);
  }
}

// Channel sums of 16 2x2 blocks, in order, from pixels 0-15 (a0 of the first row, b0 of the
// second) and 16-31 (a1, b1).
KESTROVAN_AVX512_INLINE __m512i block_sums(__m512i a0, __m512i a1, __m512i b0, __m512i b1) {
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
  const __m512i x = _mm512_add_epi32(a0, b0), y = _mm512_add_epi32(a1, b1);
  return _mm512_add_epi32(_mm512_permutex2var_epi32(x, even, y),
                          _mm512_permutex2var_epi32(x, odd, y));
}

KESTROVAN_AVX512_INLINE Samples block_samples(const Samples& a0,
                                              const Samples& a1,
                                              const Samples& b0,
                                              const Samples& b1) {
  return {block_sums(a0.r, a1.r, b0.r, b1.r), block_sums(a0.g, a1.g, b0.g, b1.g),
          block_sums(a0.b, a1.b, b0.b, b1.b)};
}

// One step of the 4:2:0 kernels: 64 pixels of each row, 32 blocks. Writes both luma rows and gives
// the blocks' U (low 256 bits) and V (high 256 bits) as bytes in order.
KESTROVAN_AVX512_INLINE __m512i
step420(const Formulas& f, const uint8_t* row0, const uint8_t* row1, uint8_t* y0, uint8_t* y1) {
  const Samples a0 = split(load(row0)), a1 = split(load(row0 + 64));
  const Samples a2 = split(load(row0 + 128)), a3 = split(load(row0 + 192));
  const Samples b0 = split(load(row1)), b1 = split(load(row1 + 64));
  const Samples b2 = split(load(row1 + 128)), b3 = split(load(row1 + 192));
  store(y0, pack64(apply(f.y, a0), apply(f.y, a1), apply(f.y, a2), apply(f.y, a3)));
  store(y1, pack64(apply(f.y, b0), apply(f.y, b1), apply(f.y, b2), apply(f.y, b3)));
  const Samples lo = block_samples(a0, a1, b0, b1), hi = block_samples(a2, a3, b2, b3);
  return pack64(apply(f.u, lo), apply(f.u, hi), apply(f.v, lo), apply(f.v, hi));
}

KESTROVAN_AVX512 void rows420_avx512(const uint8_t* row0,
                                     const uint8_t* row1,
                                     uint8_t* y0,
                                     uint8_t* y1,
                                     uint8_t* u,
                                     uint8_t* v,
                                     size_t blocks) {
  if (blocks < 32) {
    avx2_kernels()->rows420(row0, row1, y0, y1, u, v, blocks);
    return;
  }
  const Formulas f = block_formulas();
  for (size_t i = 0;; i += 32) {
    if (i + 32 > blocks)
      i = blocks - 32;  // the last 32 blocks again, overlapping
    const __m512i uv = step420(f, row0 + 8 * i, row1 + 8 * i, y0 + 2 * i, y1 + 2 * i);
    store(u + i, _mm512_castsi512_si256(uv));
    store(v + i, _mm512_extracti64x4_epi64(uv, 1));
    if (i + 32 == blocks)
      break;
  }
}

KESTROVAN_AVX512 void rows420_nv12_avx512(const uint8_t* row0,
                                          const uint8_t* row1,
                                          uint8_t* y0,
                                          uint8_t* y1,
                                          uint8_t* uv,
                                          size_t blocks) {
  if (blocks < 32) {
    avx2_kernels()->rows420_nv12(row0, row1, y0, y1, uv, blocks);
    return;
  }
  const Formulas f = block_formulas();
  for (size_t i = 0;; i += 32) {
    if (i + 32 > blocks)
      i = blocks - 32;
    const __m512i planar = step420(f, row0 + 8 * i, row1 + 8 * i, y0 + 2 * i, y1 + 2 * i);
    const __m256i u = _mm512_castsi512_si256(planar), v = _mm512_extracti64x4_epi64(planar, 1);
    // Within 128-bit lanes: lo holds U V of blocks 0-7 and 16-23, hi of 8-15 and 24-31.
    const __m256i lo = _mm256_unpacklo_epi8(u, v), hi = _mm256_unpackhi_epi8(u, v);
    store(uv + 2 * i, _mm256_permute2x128_si256(lo, hi, 0x20));
    store(uv + 2 * i + 32, _mm256_permute2x128_si256(lo, hi, 0x31));
    if (i + 32 == blocks)
      break;
  }
}

}  // namespace

const RowKernels* avx512_kernels() {
  static const RowKernels kernels{row444_avx512, rows420_avx512, rows420_nv12_avx512};
  return &kernels;
}
#else
const RowKernels* avx512_kernels() {
  return nullptr;
}
#endif

}  // namespace kestrovan::media::color_detail
