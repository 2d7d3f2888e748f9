// AVX2 scaling kernel: the portable formula for 8 output pixels (32 samples) at a time, in two
// passes that keep its order of operations. The horizontal pass makes, for a source row y, the
// sums (1 - fx) S(x0, y) + fx S(x1, y) of every output column as floats; it runs once per source
// row an output row needs, and the last two such rows are kept, since neighbouring output rows
// share source rows whenever the picture shrinks by less than half. The vertical pass weighs two
// of them by 1 - fy and fy, adds and rounds.
//
// Columns come in groups of 8 output pixels, planned once per picture: which source pixels they
// read, and their weights. A group whose 16 or 32 source pixels from its first one hold all it
// reads picks them out of two or four loads with permutes; others (at small percentages and at the
// right edge) gather. The 8 pixels are then turned into one vector per channel, so that one vector
// of weights serves all four channels and the plan stays small enough for the first-level cache.
//
// Products are exact without conversions, as in the colour kernels: a byte s unpacked into
// F = 2^23 + s gives fma(F, w, -w 2^23) = w s rounded once. Rounding truncates v + kBelowHalf.
//
// A picture halved exactly (see halves_exactly) takes an integer kernel: there every operation of
// the formula is exact, so the result is the rounded average of the four pixels' bytes.
#include <algorithm>
#include <vector>

#include "media/color_kernels.h"
#include "media/scale_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KESTROVAN_AVX2 __attribute__((target("avx2,fma")))
#define KESTROVAN_AVX2_INLINE __attribute__((target("avx2,fma"), always_inline)) inline
#endif

namespace kestrovan::media::scale_detail {

#if defined(KESTROVAN_AVX2)
namespace {

using color_detail::kBelowHalf;

constexpr float kTwo23 = 8388608.0f;
constexpr uint32_t kGroupPixels = 8;

// What a group of 8 output columns reads of a source row, and with what weights.
struct alignas(32) ColumnGroup {
  float w0[8], c0[8];  // 1 - fx and -(1 - fx) 2^23 for the left neighbours
  float w1[8], c1[8];  // fx and -fx 2^23 for the right ones
  // In a window, the left and right neighbours' places in it: the place within 8 pixels in bits
  // 0-2, which 8 in bit 31 (and bit 30 for a window of 32). Otherwise their source columns.
  int32_t pick0[8], pick1[8];
  uint32_t first;   // the group's first output column
  uint32_t base;    // the source column where a window starts
  uint32_t end;     // one past the last source column the group reads
  uint32_t window;  // 16 or 32 pixels from `base` that hold all the group reads, or 0
};

// One group's sums for one source row: a vector of 8 floats for each channel B, G, R, A.
struct alignas(32) GroupSums {
  float v[4][8];
};

std::vector<ColumnGroup> plan_columns(const ScaleJob& job) {
  std::vector<ColumnGroup> groups;
  const uint32_t ow = job.out_width;
  for (uint32_t first = 0;; first += kGroupPixels) {
    if (first + kGroupPixels > ow)
      first = ow - kGroupPixels;  // the last group overlaps the one before; same bytes again
    ColumnGroup g{};
    g.first = first;
    g.base = job.columns[first].i0;
    uint32_t reach = 0;  // source columns only grow from left to right
    for (uint32_t k = 0; k < kGroupPixels; ++k)
      reach = std::max(reach, job.columns[first + k].i1 - g.base);
    g.end = g.base + reach + 1;
    for (uint32_t window : {16u, 32u}) {
      if (g.window == 0 && reach < window && g.base + window <= job.width)
        g.window = window;
    }
    for (uint32_t k = 0; k < kGroupPixels; ++k) {
      const Tap& t = job.columns[first + k];
      auto place = [&](uint32_t column) {
        if (g.window == 0)
          return static_cast<int32_t>(column);
        const uint32_t at = column - g.base;
        return static_cast<int32_t>((at & 7) | (at & 8) << 28 | (at & 16) << 26);
      };
      g.pick0[k] = place(t.i0);
      g.pick1[k] = place(t.i1);
      const float left = 1.0f - t.f;
      g.w0[k] = left;
      g.c0[k] = -left * kTwo23;
      g.w1[k] = t.f;
      g.c1[k] = -t.f * kTwo23;
    }
    groups.push_back(g);
    if (first + kGroupPixels == ow)
      return groups;
  }
}

KESTROVAN_AVX2_INLINE __m256i load(const void* p) {
  return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}
KESTROVAN_AVX2_INLINE __m256 loadf(const float* p) {
  return _mm256_load_ps(p);
}

// Picks 8 pixels out of 16 at `window` by `at` (see ColumnGroup::pick0).
KESTROVAN_AVX2_INLINE __m256 pick16(const uint8_t* window, __m256i at) {
  const __m256 lo = _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(load(window), at));
  const __m256 hi = _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(load(window + 32), at));
  return _mm256_blendv_ps(lo, hi, _mm256_castsi256_ps(at));
}

// The 8 source pixels of a group's left or right neighbours in one source row.
KESTROVAN_AVX2_INLINE __m256i fetch(const uint8_t* row, const ColumnGroup& g, const int32_t* pick) {
  const __m256i at = load(pick);
  const uint8_t* window = row + 4 * size_t{g.base};
  if (g.window == 16)
    return _mm256_castps_si256(pick16(window, at));
  if (g.window == 32) {
    const __m256 upper = _mm256_castsi256_ps(_mm256_slli_epi32(at, 1));
    return _mm256_castps_si256(
        _mm256_blendv_ps(pick16(window, at), pick16(window + 64, at), upper));
  }
  return _mm256_i32gather_epi32(reinterpret_cast<const int*>(row), at, 4);
}

// Within 128-bit lanes, the 4x4 transpose of bytes between pixels (B G R A of each) and channels
// (each channel of 4 pixels); it is its own inverse.
KESTROVAN_AVX2_INLINE __m256i transpose_4x4(__m256i v) {
  return _mm256_shuffle_epi8(
      v, _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15,  //
                          0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15));
}

// 8 pixels' bytes as 2^23 + byte, one vector of 8 for each channel.
struct Channels {
  __m256i b, g, r, a;
};
KESTROVAN_AVX2_INLINE Channels unpack(__m256i px) {
  const __m256i zero = _mm256_setzero_si256(), top = _mm256_set1_epi16(0x4b00);
  const __m256i t = transpose_4x4(px);
  // B G of pixels 0-3 | 4-7, and R A, as 16-bit samples
  const __m256i bg = _mm256_unpacklo_epi8(t, zero), ra = _mm256_unpackhi_epi8(t, zero);
  return {_mm256_unpacklo_epi16(bg, top), _mm256_unpackhi_epi16(bg, top),
          _mm256_unpacklo_epi16(ra, top), _mm256_unpackhi_epi16(ra, top)};
}

// One channel of a group's sums: (1 - fx) S(x0) + fx S(x1), each product rounded once.
KESTROVAN_AVX2_INLINE void weigh(const ColumnGroup& g,
                                 int channel,
                                 __m256i left,
                                 __m256i right,
                                 GroupSums* out) {
  const __m256 a = _mm256_fmadd_ps(_mm256_castsi256_ps(left), loadf(g.w0), loadf(g.c0));
  const __m256 b = _mm256_fmadd_ps(_mm256_castsi256_ps(right), loadf(g.w1), loadf(g.c1));
  _mm256_store_ps(out->v[channel], _mm256_add_ps(a, b));
}

// The sums of one source row for every group; meanwhile the source row `next` is fetched into the
// cache, line by line as far as each group reads.
KESTROVAN_AVX2 void horizontal(const uint8_t* row,
                               const uint8_t* next,
                               const std::vector<ColumnGroup>& groups,
                               GroupSums* out) {
  const char* fetched = reinterpret_cast<const char*>(next);
  for (const ColumnGroup& g : groups) {
    for (const char* end = reinterpret_cast<const char*>(next) + 4 * size_t{g.end}; fetched < end;
         fetched += 64) {
      _mm_prefetch(fetched, _MM_HINT_T0);
    }
    const Channels left = unpack(fetch(row, g, g.pick0));
    const Channels right = unpack(fetch(row, g, g.pick1));
    weigh(g, 0, left.b, right.b, out);
    weigh(g, 1, left.g, right.g, out);
    weigh(g, 2, left.r, right.r, out);
    weigh(g, 3, left.a, right.a, out);
    ++out;
  }
}

// One channel of 8 output pixels: the two rows' sums weighed, added and rounded.
KESTROVAN_AVX2_INLINE __m256i
blend_rows(const GroupSums* top, const GroupSums* bottom, int channel, __m256 w0, __m256 w1) {
  const __m256 v = _mm256_add_ps(_mm256_mul_ps(loadf(top->v[channel]), w0),
                                 _mm256_mul_ps(loadf(bottom->v[channel]), w1));
  return _mm256_cvttps_epi32(_mm256_add_ps(v, _mm256_set1_ps(kBelowHalf)));
}

KESTROVAN_AVX2 void vertical(const std::vector<ColumnGroup>& groups,
                             const GroupSums* top,
                             const GroupSums* bottom,
                             float fy,
                             uint8_t* dst) {
  const __m256 w0 = _mm256_set1_ps(1.0f - fy), w1 = _mm256_set1_ps(fy);
  for (const ColumnGroup& g : groups) {
    const __m256i b = blend_rows(top, bottom, 0, w0, w1), gr = blend_rows(top, bottom, 1, w0, w1);
    const __m256i r = blend_rows(top, bottom, 2, w0, w1), a = blend_rows(top, bottom, 3, w0, w1);
    // Each channel of pixels 0-3 | 4-7, back to B G R A of each; results lie in 0..255.
    const __m256i px =
        transpose_4x4(_mm256_packus_epi16(_mm256_packs_epi32(b, gr), _mm256_packs_epi32(r, a)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * size_t{g.first}), px);
    ++top, ++bottom;
  }
}

// The horizontal sums of the last two source rows computed.
class RowSums {
 public:
  explicit RowSums(size_t groups) : sums_(2 * groups), groups_(groups) {}

  // The sums of source row `y`, computed unless held, without giving up those of row `keep`;
  // `ahead` is a source row wanted soon, fetched meanwhile.
  KESTROVAN_AVX2 const GroupSums* get(const ScaleJob& job,
                                      const std::vector<ColumnGroup>& groups,
                                      uint32_t y,
                                      uint32_t keep,
                                      uint32_t ahead) {
    for (int b = 0; b < 2; ++b) {
      if (held_[b] == int64_t{y})
        return &sums_[b * groups_];
    }
    const int b = held_[0] == int64_t{keep} ? 1 : 0;
    const size_t stride = size_t{job.width} * 4;
    horizontal(job.src + y * stride, job.src + ahead * stride, groups, &sums_[b * groups_]);
    held_[b] = y;
    return &sums_[b * groups_];
  }

 private:
  std::vector<GroupSums> sums_;
  size_t groups_;
  int64_t held_[2] = {-1, -1};
};

KESTROVAN_AVX2 void bilinear(const ScaleJob& job) {
  const std::vector<ColumnGroup> groups = plan_columns(job);
  RowSums sums(groups.size());
  for (uint32_t i = 0; i < job.out_height; ++i) {
    const Tap& t = job.rows[i];
    const Tap& next = job.rows[std::min(i + 1, job.out_height - 1)];
    const GroupSums* top = sums.get(job, groups, t.i0, t.i1, next.i0);
    const GroupSums* bottom = sums.get(job, groups, t.i1, t.i0, next.i1);
    vertical(groups, top, bottom, t.f, job.dst + size_t{i} * job.out_width * 4);
  }
}

// The rounded averages of pairs of neighbouring pixels of two rows (8 pixels each), as 16-bit
// samples: output pixels 0 1 | 2 3.
KESTROVAN_AVX2_INLINE __m256i halve_rows(__m256i a, __m256i b) {
  // Puts each channel of neighbouring pixels side by side: B0 B1 G0 G1 R0 R1 A0 A1 B2 B3 ...
  const __m256i pairs = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15,  //
                                         0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i s = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(a, pairs), ones),
                                     _mm256_maddubs_epi16(_mm256_shuffle_epi8(b, pairs), ones));
  return _mm256_srli_epi16(_mm256_add_epi16(s, _mm256_set1_epi16(2)), 2);
}

// 8 output pixels of a picture halved exactly, from 16 pixels of each of two rows.
KESTROVAN_AVX2_INLINE void halve_step(const uint8_t* r0, const uint8_t* r1, uint8_t* dst) {
  const __m256i lo = halve_rows(load(r0), load(r1)), hi = halve_rows(load(r0 + 32), load(r1 + 32));
  // Pixels 0 1 4 5 | 2 3 6 7, then in order.
  const __m256i px = _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), 0xd8);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), px);
}

KESTROVAN_AVX2 void halve(const ScaleJob& job) {
  const size_t stride = size_t{job.width} * 4;
  for (uint32_t i = 0; i < job.out_height; ++i) {
    const uint8_t* r0 = job.src + 2 * size_t{i} * stride;
    uint8_t* out = job.dst + size_t{i} * job.out_width * 4;
    for (uint32_t j = 0;; j += kGroupPixels) {
      if (j + kGroupPixels > job.out_width)
        j = job.out_width - kGroupPixels;  // overlapping the group before
      halve_step(r0 + 8 * size_t{j}, r0 + stride + 8 * size_t{j}, out + 4 * size_t{j});
      if (j + kGroupPixels == job.out_width)
        break;
    }
  }
}

KESTROVAN_AVX2 void scale_avx2(const ScaleJob& job) {
  if (job.out_width < kGroupPixels)
    scale_portable(job);
  else if (halves_exactly(job))
    halve(job);
  else
    bilinear(job);
}

}  // namespace

ScaleKernel avx2_scale_kernel() {
  return scale_avx2;
}
#else
ScaleKernel avx2_scale_kernel() {
  return nullptr;
}
#endif

}  // namespace kestrovan::media::scale_detail
