// AVX-512 row kernels: the AVX2 kernels' arithmetic (see color_avx2.cpp for the rounding and
// block-average arguments) sixteen samples at a time. Same formula, same order, same bytes.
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

struct Channels {
  __m512i r, g, b;
};
struct Floats {
  __m512 r, g, b;
};

KESTROVAN_AVX512 inline __m512i load16(const uint8_t* p) {
  return _mm512_loadu_si512(p);
}

// Picks one channel of each pixel into the low byte of its 32-bit lane, the rest zero.
KESTROVAN_AVX512 inline __m512i channel_picker(int c) {
  // Per 32-bit lane: the byte index of the channel in the low byte, 0x80 (write zero) above.
  auto lane = [c](int j) {
    return static_cast<int>(0x80808000u | static_cast<unsigned>(c + 4 * j));
  };
  return _mm512_setr_epi32(lane(0), lane(1), lane(2), lane(3), lane(0), lane(1), lane(2), lane(3),
                           lane(0), lane(1), lane(2), lane(3), lane(0), lane(1), lane(2), lane(3));
}

KESTROVAN_AVX512 inline Channels split(__m512i px) {
  return {_mm512_shuffle_epi8(px, channel_picker(2)), _mm512_shuffle_epi8(px, channel_picker(1)),
          _mm512_shuffle_epi8(px, channel_picker(0))};
}

KESTROVAN_AVX512 inline Floats to_float(const Channels& c) {
  return {_mm512_cvtepi32_ps(c.r), _mm512_cvtepi32_ps(c.g), _mm512_cvtepi32_ps(c.b)};
}

// c0 + k1 x a + k2 x b + k3 x c, left to right, rounded half away from zero, as 16 bytes.
KESTROVAN_AVX512 inline __m128i
formula(float c0, float k1, __m512 a, float k2, __m512 b, float k3, __m512 c) {
  __m512 v = _mm512_add_ps(_mm512_set1_ps(c0), _mm512_mul_ps(_mm512_set1_ps(k1), a));
  v = _mm512_add_ps(v, _mm512_mul_ps(_mm512_set1_ps(k2), b));
  v = _mm512_add_ps(v, _mm512_mul_ps(_mm512_set1_ps(k3), c));
  const __m512i n = _mm512_cvttps_epi32(_mm512_add_ps(v, _mm512_set1_ps(0.5f)));
  return _mm512_cvtusepi32_epi8(_mm512_max_epi32(n, _mm512_setzero_si512()));
}

KESTROVAN_AVX512 inline __m128i luma16(const Floats& c) {
  return formula(16.0f, 0.257f, c.r, 0.504f, c.g, 0.098f, c.b);
}
KESTROVAN_AVX512 inline __m128i u16(const Floats& c, float q) {
  return formula(128.0f, -0.148f * q, c.r, -0.291f * q, c.g, 0.439f * q, c.b);
}
KESTROVAN_AVX512 inline __m128i v16(const Floats& c, float q) {
  return formula(128.0f, 0.439f * q, c.r, -0.368f * q, c.g, -0.071f * q, c.b);
}

KESTROVAN_AVX512 inline void store16(uint8_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

KESTROVAN_AVX512 void row444_avx512(const uint8_t* bgra,
                                    uint8_t* y,
                                    uint8_t* u,
                                    uint8_t* v,
                                    size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const Floats c = to_float(split(load16(bgra + i * 4)));
    store16(y + i, luma16(c));
    store16(u + i, u16(c, 1.0f));
    store16(v + i, v16(c, 1.0f));
  }
  if (i < n)
    portable_kernels().row444(bgra + i * 4, y + i, u + i, v + i, n - i);
}

// Sums of 16 2x2 blocks from the per-pixel row sums of 32 pixels (s0: pixels 0-15, s1: 16-31).
KESTROVAN_AVX512 inline __m512i block_sums(__m512i s0, __m512i s1) {
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
  return _mm512_add_epi32(_mm512_permutex2var_epi32(s0, even, s1),
                          _mm512_permutex2var_epi32(s0, odd, s1));
}

// One step of the 4:2:0 kernels: 32 pixels of each row, 16 blocks.
KESTROVAN_AVX512 inline void step420(const uint8_t* row0,
                                     const uint8_t* row1,
                                     uint8_t* y0,
                                     uint8_t* y1,
                                     __m128i& u,
                                     __m128i& v) {
  const Channels a0 = split(load16(row0)), a1 = split(load16(row0 + 64));
  const Channels b0 = split(load16(row1)), b1 = split(load16(row1 + 64));
  store16(y0, luma16(to_float(a0)));
  store16(y0 + 16, luma16(to_float(a1)));
  store16(y1, luma16(to_float(b0)));
  store16(y1 + 16, luma16(to_float(b1)));
  const Floats s =
      to_float(Channels{block_sums(_mm512_add_epi32(a0.r, b0.r), _mm512_add_epi32(a1.r, b1.r)),
                        block_sums(_mm512_add_epi32(a0.g, b0.g), _mm512_add_epi32(a1.g, b1.g)),
                        block_sums(_mm512_add_epi32(a0.b, b0.b), _mm512_add_epi32(a1.b, b1.b))});
  u = u16(s, 0.25f);
  v = v16(s, 0.25f);
}

KESTROVAN_AVX512 void rows420_avx512(const uint8_t* row0,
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

KESTROVAN_AVX512 void rows420_nv12_avx512(const uint8_t* row0,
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
