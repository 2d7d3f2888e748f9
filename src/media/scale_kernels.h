// Kernels behind the bilinear scaling (internal to the media folder). Every kernel evaluates, for
// each output sample, the same single-precision operations in the same order as the portable one,
//   h(y) = (1 - fx) S(x0, y) + fx S(x1, y)
//   out = round(h(y0) (1 - fy) + h(y1) fy)
// with 1 - fx and 1 - fy rounded to single precision first, so all give the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrovan::media::scale_detail {

// Where an output row or column samples the source: the two neighbours and the weight of the
// second.
struct Tap {
  uint32_t i0, i1;
  float f;
};

// One scaling: the source picture, the zeroed destination and the taps of every output column and
// row. Both pictures are BGRA with rows packed.
struct ScaleJob {
  const uint8_t* src;
  uint32_t width, height;
  uint8_t* dst;
  uint32_t out_width, out_height;
  const Tap* columns;  // out_width of them
  const Tap* rows;     // out_height of them
};

void scale_portable(const ScaleJob& job);

// Whether every column and row tap averages the pair 2k, 2k + 1 with weight 1/2: the picture
// halves exactly, and every product and sum of the formula is exact (halves and quarters of byte
// sums), so the result is (a + b + c + d + 2) / 4 in integers, rounded down.
bool halves_exactly(const ScaleJob& job);

// Null when the build cannot make AVX2 and FMA code.
using ScaleKernel = void (*)(const ScaleJob& job);
ScaleKernel avx2_scale_kernel();

}  // namespace kestrovan::media::scale_detail
