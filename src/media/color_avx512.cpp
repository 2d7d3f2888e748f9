// AVX-512 row kernels: the AVX2 kernels' arithmetic (see color_avx2.cpp for the exact products
// without conversions, the block sums and the rounding) sixteen samples at a time. Same formula,
// same order, same bytes. Rows too short for one step go to the AVX2 kernels, which every
// processor with AVX-512 F and BW runs.
#include "media/color_kernels.h"

#if defined(__x86_64__)
// GCC 12 warns inside its own AVX-512 headers, whose intrinsics start from undefined vectors.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>
#define KESTROVAN_AVX512 __attribute__((target("avx512f,avx512bw")))
#endif

namespace kestrovan::media::color_detail {

#if defined(KESTROVAN_AVX512)
namespace {

constexpr int kTwo23Bits = 0x4B000000;
constexpr float kTwo23 = 8388608.0f;
constexpr int kSumOfFourFix = static_cast<int>(0x1F000000u);

struct Samples {
  __m512i r, g, b;
};

KESTROVAN_AVX512 inline __m512i load(const uint8_t* p) {
  return _mm512_loadu_si512(p);
}

KESTROVAN_AVX512 inline Samples split(__m512i px) {
  // Per 32-bit lane: R to the low byte, the (replaced) alpha byte kept on top, zeros between.
  const __m512i r_pick = _mm512_set4_epi32(0x0f80800e, 0x0b80800a, 0x07808006, 0x03808002);
  // (px & 0x00ffffff) | 2^23's bits: the alpha byte becomes 2^23's top byte.
  const __m512i p = _mm512_ternarylogic_epi32(px, _mm512_set1_epi32(0x00ffffff),
                                              _mm512_set1_epi32(kTwo23Bits), 0xea);
  return {_mm512_shuffle_epi8(p, r_pick),
          _mm512_and_si512(p, _mm512_set1_epi32(static_cast<int>(0xFF00FF00u))),
          _mm512_and_si512(p, _mm512_set1_epi32(static_cast<int>(0xFF0000FFu)))};
}

struct Coef {
  __m512 k, offset;
};
KESTROVAN_AVX512 inline Coef coef(float k, float scale) {
  return {_mm512_set1_ps(k * scale), _mm512_set1_ps(-(k * scale) * kTwo23)};
}
KESTROVAN_AVX512 inline __m512 times(__m512i f, const Coef& c) {
  return _mm512_fmadd_ps(_mm512_castsi512_ps(f), c.k, c.offset);
}

struct Formula {
  __m512 bias;
  Coef r, g, b;
};
KESTROVAN_AVX512 inline Formula formula(float bias, float kr, float kg, float kb, float scale) {
  return {_mm512_set1_ps(bias), coef(kr, scale), coef(kg, scale / 256.0f), coef(kb, scale)};
}

KESTROVAN_AVX512 inline __m512i apply(const Formula& f, const Samples& s) {
  __m512 v = _mm512_add_ps(f.bias, times(s.r, f.r));
  v = _mm512_add_ps(v, times(s.g, f.g));
  v = _mm512_add_ps(v, times(s.b, f.b));
  return _mm512_cvttps_epi32(_mm512_add_ps(v, _mm512_set1_ps(kBelowHalf)));
}

struct Formulas {
  Formula y, u, v;
};
KESTROVAN_AVX512 inline Formulas formulas(float scale) {
  return {formula(kLumaBias, kLumaR, kLumaG, kLumaB, 1.0f),
          formula(kChromaBias, kUR, kUG, kUB, scale), formula(kChromaBias, kVR, kVG, kVB, scale)};
}

// 64 samples (four vectors of 16 in order) to 64 bytes in order.
KESTROVAN_AVX512 inline __m512i pack64(__m512i a, __m512i b, __m512i c, __m512i d) {
  const __m512i bytes = _mm512_packus_epi16(_mm512_packs_epi32(a, b), _mm512_packs_epi32(c, d));
  // Each 128-bit lane L holds a, b, c, d 4L..4L+3 as 32-bit groups.
  return _mm512_permutexvar_epi32(
      _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15), bytes);
}

KESTROVAN_AVX512 inline void store(uint8_t* p, __m512i v) {
  _mm512_storeu_si512(p, v);
}
KESTROVAN_AVX512 inline void store(uint8_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// 64 pixels: Y, U and V.
KESTROVAN_AVX512 inline void step444(const Formulas& f,
                                     const uint8_t* bgra,
                                     uint8_t* y,
                                     uint8_t* u,
                                     uint8_t* v) {
  __m512i ys[4], us[4], vs[4];
  for (int k = 0; k < 4; ++k) {
    const Samples s = split(load(bgra + 64 * k));
    ys[k] = apply(f.y, s);
    us[k] = apply(f.u, s);
    vs[k] = apply(f.v, s);
  }
  store(y, pack64(ys[0], ys[1], ys[2], ys[3]));
  store(u, pack64(us[0], us[1], us[2], us[3]));
  store(v, pack64(vs[0], vs[1], vs[2], vs[3]));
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
  const Formulas f = formulas(1.0f);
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
KESTROVAN_AVX512 inline __m512i block_sums(__m512i a0, __m512i a1, __m512i b0, __m512i b1) {
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
  const __m512i x = _mm512_add_epi32(a0, b0), y = _mm512_add_epi32(a1, b1);
  return _mm512_add_epi32(
      _mm512_add_epi32(_mm512_permutex2var_epi32(x, even, y), _mm512_permutex2var_epi32(x, odd, y)),
      _mm512_set1_epi32(kSumOfFourFix));
}

KESTROVAN_AVX512 inline Samples block_samples(const Samples a[4], const Samples b[4], int half) {
  const Samples *a0 = &a[2 * half], *b0 = &b[2 * half];
  return {block_sums(a0[0].r, a0[1].r, b0[0].r, b0[1].r),
          block_sums(a0[0].g, a0[1].g, b0[0].g, b0[1].g),
          block_sums(a0[0].b, a0[1].b, b0[0].b, b0[1].b)};
}

// One step of the 4:2:0 kernels: 64 pixels of each row, 32 blocks. Writes both luma rows and gives
// the blocks' U (low 256 bits) and V (high 256 bits) as bytes in order.
KESTROVAN_AVX512 inline __m512i step420(const Formulas& f,
                                        const uint8_t* row0,
                                        const uint8_t* row1,
                                        uint8_t* y0,
                                        uint8_t* y1) {
  Samples a[4], b[4];
  __m512i ya[4], yb[4];
  for (int k = 0; k < 4; ++k) {
    a[k] = split(load(row0 + 64 * k));
    b[k] = split(load(row1 + 64 * k));
    ya[k] = apply(f.y, a[k]);
    yb[k] = apply(f.y, b[k]);
  }
  store(y0, pack64(ya[0], ya[1], ya[2], ya[3]));
  store(y1, pack64(yb[0], yb[1], yb[2], yb[3]));
  const Samples lo = block_samples(a, b, 0), hi = block_samples(a, b, 1);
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
  const Formulas f = formulas(0.25f);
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
  const Formulas f = formulas(0.25f);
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
