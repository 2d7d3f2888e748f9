// BGRA to YUV conversion with BT.601 limited-range coefficients, in single-precision arithmetic
// without lookup tables, so every path gives the same bytes:
//   Y = round(16 + 0.257 R + 0.504 G + 0.098 B)
//   U = round(128 - 0.148 R - 0.291 G + 0.439 B)
//   V = round(128 + 0.439 R - 0.368 G - 0.071 B)
// each evaluated left to right, rounded half away from zero and clamped to 0..255. Chroma takes
// the average of the pixels of its block that lie inside the picture.
//
// The row kernels use AVX-512 or AVX2 when the processor has them (checked once at run time)
// and a portable path otherwise; all give identical bytes. Destinations too small for what they are
// asked to hold are refused before anything is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"

namespace kestrovan::media {

// A writable plane: `data` holds rows `stride` bytes apart.
struct Plane {
  std::span<uint8_t> data;
  size_t stride = 0;
};

// Which row kernels to use. Auto picks the widest the processor has; asking for a path the
// processor lacks falls back to Portable.
enum class ColorPath : uint8_t { Auto, Portable, Avx2, Avx512 };

// Whether the AVX2 (with FMA) or AVX-512 kernels can run here.
bool color_avx2_available();
bool color_avx512_available();

using ColorResult = Result<void, std::string>;

// Planar Y, U, V. `shift` 1 is 4:2:0 (2x2 chroma blocks, ceil(W/2) x ceil(H/2) chroma samples);
// 0 is 4:4:4. `bgra` holds width x height x 4 bytes.
ColorResult bgra_to_yuv_planar(std::span<const uint8_t> bgra,
                               uint32_t width,
                               uint32_t height,
                               Plane y,
                               Plane u,
                               Plane v,
                               unsigned shift,
                               ColorPath path = ColorPath::Auto);

// NV12: the Y plane (width bytes a row, height rows) then ceil(height/2) rows of interleaved U, V
// (width bytes a row). The width must be even; `dst` holds at least
// width x (height + ceil(height / 2)) bytes.
ColorResult bgra_to_nv12(std::span<const uint8_t> bgra,
                         uint32_t width,
                         uint32_t height,
                         std::span<uint8_t> dst,
                         ColorPath path = ColorPath::Auto);

// Bytes an NV12 picture of this size needs.
inline size_t nv12_size(uint32_t width, uint32_t height) {
  return static_cast<size_t>(width) * (height + (height + 1) / 2);
}

}  // namespace kestrovan::media
