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

// The vector kernels take a channel byte x as the bits of the float -(2^23 + m x), m being 1 or
// 256 (where the byte sits), or four such words added as integers, a block's sum s as the float
// 2^-39 + m s 2^-62 (see color_avx2.cpp). A fused multiply-add by `k` plus `offset` then gives
// coefficient x byte, or coefficient x s / 4, rounded once.
inline constexpr int kMinusTwo23Top = static_cast<int>(0xCB000000u);  // the bits of -2^23
struct FusedCoef {
  float k, offset;
};
constexpr FusedCoef pixel_coef(float coefficient, float m) {
  return {-coefficient / m, -(coefficient / m) * 8388608.0f};  // 2^23
}
constexpr FusedCoef sum_coef(float coefficient, float m) {
  const float k = coefficient / 4.0f / m * 4611686018427387904.0f;  // 2^62
  return {k, -k / 549755813888.0f};                                 // 2^39
}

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
