// AVX2 row kernels: the portable kernels' single-precision formula, eight samples at a time, with
// the same operations in the same order, so they give the same bytes. Each source row is read
// once for luma and chroma together.
//
// Products without conversions. A byte x placed in the low mantissa bits of the float
// F = -(2^23 + m x) (m is 1, or 256 for a byte left at bits 8..15) needs no conversion instruction:
// the pixel's alpha byte is replaced by the top byte of -2^23's bits (one blend, whose mask is that
// same constant) and the channel masked or shuffled out. Then fma(F, -k / m, -(k / m) 2^23) is
// k x rounded once, exactly the product the formula rounds: -k / m and (k / m) 2^23 are exact,
// and the fused operation rounds the exact value k x once.
//
// Block sums. The chroma of a 2x2 block is k x (s / 4) for the block's channel sum s, which is
// (k / 4) x s exactly (both divisions by 4 are exact). The four words of a block are added as
// integers: the four top bytes add up to 0x2c (mod 2^32) and the mantissas to m s, below 2^23 as
// s is at most 1020, so the sum's bits are the float 2^-39 + m s 2^-62. With K = (k / 4) 2^62 / m,
// fma(that, K, -K 2^-39) is (k / 4) s rounded once, again exactly.
//
// Rounding: truncating v + kBelowHalf. Every sample lies in 16..240, so the packs' saturation
// never acts.
//
// AVX2 has 16 vector registers, too few for the constants of luma and chroma together, so the
// kernels work in two phases over a stretch of a row (or row pair): the first reads the pixels,
// writes luma and puts the samples away (for 4:2:0 the sums of each column's two pixels) in a
// small buffer that stays in the first-level cache; the second makes chroma from them.
#include <algorithm>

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

// A pixel's R, G, B as -(2^23 + m x): R and B with m 1, G with m 256. Or, after adding four
// pixels as integers, a block's sums as 2^-39 + m s 2^-62.
struct Samples {
  __m256i r, g, b;
};

KESTROVAN_AVX2_INLINE __m256i load(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// The constants of splitting pixels into samples.
struct Splitter {
  __m256i top, r_pick, g_mask, b_mask;
};
KESTROVAN_AVX2_INLINE Splitter splitter() {
  const char z = -1;  // a set top bit writes zero
  return {_mm256_set1_epi32(kMinusTwo23Top),
          _mm256_setr_epi8(2, z, z, 3, 6, z, z, 7, 10, z, z, 11, 14, z, z, 15,  //
                           2, z, z, 3, 6, z, z, 7, 10, z, z, 11, 14, z, z, 15),
          _mm256_set1_epi32(static_cast<int>(0xFF00FF00u)),
          _mm256_set1_epi32(static_cast<int>(0xFF0000FFu))};
}

KESTROVAN_AVX2_INLINE Samples split(const Splitter& s, __m256i px) {
  const __m256i p = _mm256_blendv_epi8(px, s.top, s.top);  // the alpha byte becomes 0xcb
  return {_mm256_shuffle_epi8(p, s.r_pick), _mm256_and_si256(p, s.g_mask),
          _mm256_and_si256(p, s.b_mask)};
}

KESTROVAN_AVX2_INLINE Samples add(const Samples& a, const Samples& b) {
  return {_mm256_add_epi32(a.r, b.r), _mm256_add_epi32(a.g, b.g), _mm256_add_epi32(a.b, b.b)};
}

// k times a sample, rounded once.
struct Coef {
  __m256 k, offset;
};
KESTROVAN_AVX2_INLINE Coef broadcast(FusedCoef c) {
  return {_mm256_set1_ps(c.k), _mm256_set1_ps(c.offset)};
}
KESTROVAN_AVX2_INLINE __m256 times(__m256i f, const Coef& c) {
  return _mm256_fmadd_ps(_mm256_castsi256_ps(f), c.k, c.offset);
}

// One of the three formulas, bias + k_R R + k_G G + k_B B, for pixels or block sums.
struct Formula {
  __m256 bias, below_half;
  Coef r, g, b;
};
KESTROVAN_AVX2_INLINE Formula pixel_formula(float bias, float kr, float kg, float kb) {
  return {_mm256_set1_ps(bias), _mm256_set1_ps(kBelowHalf), broadcast(pixel_coef(kr, 1.0f)),
          broadcast(pixel_coef(kg, 256.0f)), broadcast(pixel_coef(kb, 1.0f))};
}
KESTROVAN_AVX2_INLINE Formula sum_formula(float bias, float kr, float kg, float kb) {
  return {_mm256_set1_ps(bias), _mm256_set1_ps(kBelowHalf), broadcast(sum_coef(kr, 1.0f)),
          broadcast(sum_coef(kg, 256.0f)), broadcast(sum_coef(kb, 1.0f))};
}

// The formula left to right, rounded: 8 samples as 32-bit integers.
KESTROVAN_AVX2_INLINE __m256i apply(const Formula& f, const Samples& s) {
  __m256 v = _mm256_add_ps(f.bias, times(s.r, f.r));
  v = _mm256_add_ps(v, times(s.g, f.g));
  v = _mm256_add_ps(v, times(s.b, f.b));
  return _mm256_cvttps_epi32(_mm256_add_ps(v, f.below_half));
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

// The kernels go in steps, a batch of steps at a time: each phase of a batch keeps its own
// constants in registers. Steps start every `step` samples; the last one ends at the row's end,
// overlapping the one before when the row is not a multiple of the step long (the same bytes land
// on the same places).
constexpr size_t kBatchSteps = 16;

KESTROVAN_AVX2_INLINE size_t step_start(size_t step_index, size_t step, size_t n) {
  return std::min(step_index * step, n - step);
}

// A step's samples, four vectors of 8 for each channel: the pixels' own (4:4:4), or the sums of
// the two rows' pixels of each column (4:2:0).
struct alignas(32) StepSamples {
  int32_t v[4][3][8];
  KESTROVAN_AVX2_INLINE void put(int k, const Samples& s) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(v[k][0]), s.r);
    _mm256_store_si256(reinterpret_cast<__m256i*>(v[k][1]), s.g);
    _mm256_store_si256(reinterpret_cast<__m256i*>(v[k][2]), s.b);
  }
  KESTROVAN_AVX2_INLINE __m256 get(int k, int channel) const {
    return _mm256_load_ps(reinterpret_cast<const float*>(v[k][channel]));
  }
  KESTROVAN_AVX2_INLINE Samples get(int k) const {
    return {_mm256_castps_si256(get(k, 0)), _mm256_castps_si256(get(k, 1)),
            _mm256_castps_si256(get(k, 2))};
  }
};

// 4:4:4 in steps of 32 pixels.
constexpr size_t kStep444 = 32;

// Runs the two phases over `n` samples in steps of `step`, a batch of steps at a time: `first(i,
// samples)` for each step of the batch (i its start), then `second(i, samples)` for each.
template <typename First, typename Second>
KESTROVAN_AVX2_INLINE void in_batches(size_t n,
                                      size_t step,
                                      const First& first,
                                      const Second& second) {
  const size_t steps = (n + step - 1) / step;
  StepSamples samples[kBatchSteps];
  for (size_t batch = 0; batch < steps; batch += kBatchSteps) {
    const size_t count = std::min(kBatchSteps, steps - batch);
    for (size_t k = 0; k < count; ++k)
      first(step_start(batch + k, step, n), samples[k]);
    for (size_t k = 0; k < count; ++k)
      second(step_start(batch + k, step, n), samples[k]);
  }
}

// The first phase of 4:4:4, 32 pixels: luma, and the samples put away.
struct Luma444 {
  const uint8_t* bgra;
  uint8_t* y;
  Splitter sp = splitter();
  Formula fy = pixel_formula(kLumaBias, kLumaR, kLumaG, kLumaB);

  KESTROVAN_AVX2_INLINE __m256i luma(const uint8_t* px, int k, StepSamples& samples) const {
    const Samples s = split(sp, load(px + 32 * k));
    samples.put(k, s);
    return apply(fy, s);
  }
  KESTROVAN_AVX2_INLINE void operator()(size_t i, StepSamples& s) const {
    const uint8_t* px = bgra + 4 * i;
    const __m256i y0 = luma(px, 0, s), y1 = luma(px, 1, s), y2 = luma(px, 2, s);
    store(y + i, pack32(y0, y1, y2, luma(px, 3, s)));
  }
};

// The second phase of 4:4:4: U and V of the samples.
struct Chroma444 {
  uint8_t *u, *v;
  Formula fu = pixel_formula(kChromaBias, kUR, kUG, kUB);
  Formula fv = pixel_formula(kChromaBias, kVR, kVG, kVB);

  KESTROVAN_AVX2_INLINE void operator()(size_t i, const StepSamples& s) const {
    const Samples s0 = s.get(0), s1 = s.get(1), s2 = s.get(2), s3 = s.get(3);
    store(u + i, pack32(apply(fu, s0), apply(fu, s1), apply(fu, s2), apply(fu, s3)));
    store(v + i, pack32(apply(fv, s0), apply(fv, s1), apply(fv, s2), apply(fv, s3)));
  }
};

KESTROVAN_AVX2 void row444_avx2(const uint8_t* bgra, uint8_t* y, uint8_t* u, uint8_t* v, size_t n) {
  if (n < kStep444)
    portable_kernels().row444(bgra, y, u, v, n);
  else
    in_batches(n, kStep444, Luma444{bgra, y}, Chroma444{u, v});
}

// 4:2:0 in steps of 16 blocks (32 pixels of each row).
constexpr size_t kStepBlocks = 16;
constexpr size_t kPrefetchAhead = 2048;

// 8 pixels of each row: their luma, and their columns' sums put away.
KESTROVAN_AVX2_INLINE void column(const Splitter& sp,
                                  const Formula& fy,
                                  const uint8_t* row0,
                                  const uint8_t* row1,
                                  int k,
                                  __m256i& y0,
                                  __m256i& y1,
                                  StepSamples& sums) {
  const Samples a = split(sp, load(row0 + 32 * k)), b = split(sp, load(row1 + 32 * k));
  sums.put(k, add(a, b));
  y0 = apply(fy, a);
  y1 = apply(fy, b);
}

// 32 luma samples, as pairs of vectors of 8 packed to 16 bits, to 32 bytes in order.
KESTROVAN_AVX2_INLINE __m256i luma_bytes(__m256i lo, __m256i hi) {
  // lo: pixels 0-3 8-11 | 4-7 12-15, hi: the same plus 16
  return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(lo, hi),
                                     _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// The first phase of a step, 32 pixels of each row: both luma rows, and the columns' sums.
KESTROVAN_AVX2_INLINE void luma_step(const Splitter& sp,
                                     const Formula& fy,
                                     const uint8_t* row0,
                                     const uint8_t* row1,
                                     uint8_t* y0,
                                     uint8_t* y1,
                                     StepSamples& sums) {
  _mm_prefetch(reinterpret_cast<const char*>(row0) + kPrefetchAhead, _MM_HINT_T0);
  _mm_prefetch(reinterpret_cast<const char*>(row0) + kPrefetchAhead + 64, _MM_HINT_T0);
  _mm_prefetch(reinterpret_cast<const char*>(row1) + kPrefetchAhead, _MM_HINT_T0);
  _mm_prefetch(reinterpret_cast<const char*>(row1) + kPrefetchAhead + 64, _MM_HINT_T0);
  __m256i a0, a1, a2, a3, b0, b1, b2, b3;
  column(sp, fy, row0, row1, 0, a0, b0, sums);
  column(sp, fy, row0, row1, 1, a1, b1, sums);
  const __m256i a01 = _mm256_packs_epi32(a0, a1), b01 = _mm256_packs_epi32(b0, b1);
  column(sp, fy, row0, row1, 2, a2, b2, sums);
  column(sp, fy, row0, row1, 3, a3, b3, sums);
  store(y0, luma_bytes(a01, _mm256_packs_epi32(a2, a3)));
  store(y1, luma_bytes(b01, _mm256_packs_epi32(b2, b3)));
}

// The sums of 8 blocks from the column sums of 16 pixels, in the block order 0 1 4 5 | 2 3 6 7:
// the even and odd picks of 32-bit groups work within 128-bit lanes.
KESTROVAN_AVX2_INLINE __m256i pair_sums(__m256 x, __m256 y) {
  return _mm256_add_epi32(_mm256_castps_si256(_mm256_shuffle_ps(x, y, 0x88)),
                          _mm256_castps_si256(_mm256_shuffle_ps(x, y, 0xdd)));
}
KESTROVAN_AVX2_INLINE Samples block_sums(const StepSamples& s, int half) {
  const int k = 2 * half;
  return {pair_sums(s.get(k, 0), s.get(k + 1, 0)), pair_sums(s.get(k, 1), s.get(k + 1, 1)),
          pair_sums(s.get(k, 2), s.get(k + 1, 2))};
}

// The second phase: the step's U and V packed as bytes, U of blocks 0 1 4 5 8 9 12 13 then V of
// those in the low 128 bits, U of blocks 2 3 6 7 10 11 14 15 then V of those in the high 128 bits.
KESTROVAN_AVX2_INLINE __m256i chroma_step(const Formula& fu,
                                          const Formula& fv,
                                          const StepSamples& s) {
  const Samples lo = block_sums(s, 0), hi = block_sums(s, 1);
  return _mm256_packus_epi16(_mm256_packs_epi32(apply(fu, lo), apply(fu, hi)),
                             _mm256_packs_epi32(apply(fv, lo), apply(fv, hi)));
}

// The 32-bit groups of chroma_step's result in the order 0 4 1 5 | 2 6 3 7.
KESTROVAN_AVX2_INLINE __m256i pair_groups(__m256i uv) {
  return _mm256_permutevar8x32_epi32(uv, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// U and V rows, planar or interleaved.
struct PlanarOut {
  uint8_t *u, *v;
  KESTROVAN_AVX2_INLINE void put(size_t block, __m256i uv) const {
    // After pair_groups each half holds blocks 0 1 4 5 2 3 6 7 8 9 12 13 10 11 14 15.
    const __m256i order = _mm256_setr_epi8(0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15,  //
                                           0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15);
    const __m256i ordered = _mm256_shuffle_epi8(pair_groups(uv), order);
    store(u + block, _mm256_castsi256_si128(ordered));
    store(v + block, _mm256_extracti128_si256(ordered, 1));
  }
};
struct InterleavedOut {
  uint8_t* uv;
  KESTROVAN_AVX2_INLINE void put(size_t block, __m256i planar) const {
    // Interleaves each half's U and V bytes: U V of blocks 0 1, 4 5, 8 9, 12 13 (2 3, ... above).
    const __m256i zip = _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15,  //
                                         0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
    store(uv + 2 * block, pair_groups(_mm256_shuffle_epi8(planar, zip)));
  }
};

// The first phase of 4:2:0 for a row pair.
struct Luma420 {
  const uint8_t *row0, *row1;
  uint8_t *y0, *y1;
  Splitter sp = splitter();
  Formula fy = pixel_formula(kLumaBias, kLumaR, kLumaG, kLumaB);

  KESTROVAN_AVX2_INLINE void operator()(size_t block, StepSamples& sums) const {
    luma_step(sp, fy, row0 + 8 * block, row1 + 8 * block, y0 + 2 * block, y1 + 2 * block, sums);
  }
};

// The second phase of 4:2:0, writing U and V planar or interleaved.
template <typename Out>
struct Chroma420 {
  Out out;
  Formula fu = sum_formula(kChromaBias, kUR, kUG, kUB);
  Formula fv = sum_formula(kChromaBias, kVR, kVG, kVB);

  KESTROVAN_AVX2_INLINE void operator()(size_t block, const StepSamples& sums) const {
    out.put(block, chroma_step(fu, fv, sums));
  }
};

KESTROVAN_AVX2 void rows420_avx2(const uint8_t* row0,
                                 const uint8_t* row1,
                                 uint8_t* y0,
                                 uint8_t* y1,
                                 uint8_t* u,
                                 uint8_t* v,
                                 size_t blocks) {
  if (blocks < kStepBlocks)
    portable_kernels().rows420(row0, row1, y0, y1, u, v, blocks);
  else
    in_batches(blocks, kStepBlocks, Luma420{row0, row1, y0, y1}, Chroma420<PlanarOut>{{u, v}});
}

KESTROVAN_AVX2 void rows420_nv12_avx2(const uint8_t* row0,
                                      const uint8_t* row1,
                                      uint8_t* y0,
                                      uint8_t* y1,
                                      uint8_t* uv,
                                      size_t blocks) {
  if (blocks < kStepBlocks)
    portable_kernels().rows420_nv12(row0, row1, y0, y1, uv, blocks);
  else
    in_batches(blocks, kStepBlocks, Luma420{row0, row1, y0, y1}, Chroma420<InterleavedOut>{{uv}});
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
