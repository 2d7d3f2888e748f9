// Row kernels behind the colour conversion (internal to the media folder). A kernel reads each
// source row once and writes luma and chroma together. 4:2:0 kernels take whole 2x2 blocks; the
// caller handles the last column of an odd width, and passes the same row (and luma row) twice
// for the last row of an odd height, which gives the two-pixel average exactly.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrovan::media::color_detail {

// The formula's constants, shared by every path. U and V subtract by adding the negated
// coefficient, which is the same single-precision operation.
inline constexpr float kLumaBias = 16.0f;
inline constexpr float kLumaR = 0.257f, kLumaG = 0.504f, kLumaB = 0.098f;
inline constexpr float kChromaBias = 128.0f;
inline constexpr float kUR = -0.148f, kUG = -0.291f, kUB = 0.439f;
inline constexpr float kVR = 0.439f, kVG = -0.368f, kVB = -0.071f;

// The vector kernels round a non-negative v by truncating v + kBelowHalf, the largest float
// below 0.5. For every float from 0 to 512 that equals rounding half away from zero, where
// adding 0.5 itself fails once: 0.49999997 + 0.5 rounds up to 1.
inline constexpr float kBelowHalf = 0.49999997f;

struct RowKernels {
  // Y, U and V of `n` pixels (4:4:4).
  void (*row444)(const uint8_t* bgra, uint8_t* y, uint8_t* u, uint8_t* v, size_t n);
  // Y of 2 x `blocks` pixels of each row and U, V of `blocks` 2x2 blocks.
  void (*rows420)(const uint8_t* row0,
                  const uint8_t* row1,
                  uint8_t* y0,
                  uint8_t* y1,
                  uint8_t* u,
                  uint8_t* v,
                  size_t blocks);
  // As rows420, with U and V interleaved (NV12).
  void (*rows420_nv12)(const uint8_t* row0,
                       const uint8_t* row1,
                       uint8_t* y0,
                       uint8_t* y1,
                       uint8_t* uv,
                       size_t blocks);
};

const RowKernels& portable_kernels();
// Null when the build cannot make AVX2 and FMA (AVX-512 F and BW) code.
const RowKernels* avx2_kernels();
const RowKernels* avx512_kernels();

}  // namespace kestrovan::media::color_detail
