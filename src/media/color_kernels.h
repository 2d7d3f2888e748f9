// Row kernels behind the colour conversion (internal to the media folder). Each kernel handles
// whole pixels or whole 2x2 blocks; the caller deals with the last odd column.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrovan::media::color_detail {

struct RowKernels {
  // Y of `n` pixels.
  void (*luma)(const uint8_t* bgra, uint8_t* y, size_t n);
  // U and V of `n` single pixels (4:4:4).
  void (*chroma444)(const uint8_t* bgra, uint8_t* u, uint8_t* v, size_t n);
  // U and V of `blocks` 2x2 blocks taken from two rows (the same row twice for a last odd row,
  // which gives the two-pixel average exactly).
  void (*chroma420)(const uint8_t* row0, const uint8_t* row1, uint8_t* u, uint8_t* v,
                    size_t blocks);
  // As chroma420, writing U, V interleaved.
  void (*chroma420_nv12)(const uint8_t* row0, const uint8_t* row1, uint8_t* uv, size_t blocks);
};

const RowKernels& portable_kernels();
// Null when the build cannot make AVX2 code.
const RowKernels* avx2_kernels();

}  // namespace kestrovan::media::color_detail
