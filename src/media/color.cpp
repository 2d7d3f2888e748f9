#include "media/color.h"

#include <cmath>

#include <fmt/format.h>

#include "media/color_kernels.h"

namespace kestrovan::media {

namespace color_detail {
namespace {

// Round half away from zero, then clamp to a byte.
inline uint8_t to_byte(float v) {
  float r = std::round(v);
  if (r < 0.0f)
    r = 0.0f;
  if (r > 255.0f)
    r = 255.0f;
  return static_cast<uint8_t>(r);
}

inline uint8_t luma_of(float r, float g, float b) {
  return to_byte(kLumaBias + kLumaR * r + kLumaG * g + kLumaB * b);
}
inline uint8_t u_of(float r, float g, float b) {
  return to_byte(kChromaBias + kUR * r + kUG * g + kUB * b);
}
inline uint8_t v_of(float r, float g, float b) {
  return to_byte(kChromaBias + kVR * r + kVG * g + kVB * b);
}

// The average of a block's channel: the sum of its pixels over their count. Sums of bytes and
// divisions by 1, 2 or 4 are exact in single precision, so the order of the additions is free.
inline void chroma_2x2(const uint8_t* p0, const uint8_t* p1, uint8_t* u, uint8_t* v) {
  const int b = p0[0] + p0[4] + p1[0] + p1[4];
  const int g = p0[1] + p0[5] + p1[1] + p1[5];
  const int r = p0[2] + p0[6] + p1[2] + p1[6];
  const float fr = static_cast<float>(r) * 0.25f, fg = static_cast<float>(g) * 0.25f,
              fb = static_cast<float>(b) * 0.25f;
  *u = u_of(fr, fg, fb);
  *v = v_of(fr, fg, fb);
}

inline uint8_t luma_at(const uint8_t* p) {
  return luma_of(p[2], p[1], p[0]);
}

void row444_portable(const uint8_t* bgra, uint8_t* y, uint8_t* u, uint8_t* v, size_t n) {
  for (size_t i = 0; i < n; ++i, bgra += 4) {
    const float r = bgra[2], g = bgra[1], b = bgra[0];
    y[i] = luma_of(r, g, b);
    u[i] = u_of(r, g, b);
    v[i] = v_of(r, g, b);
  }
}

void rows420_portable(const uint8_t* row0,
                      const uint8_t* row1,
                      uint8_t* y0,
                      uint8_t* y1,
                      uint8_t* u,
                      uint8_t* v,
                      size_t blocks) {
  for (size_t i = 0; i < blocks; ++i, row0 += 8, row1 += 8) {
    y0[2 * i] = luma_at(row0), y0[2 * i + 1] = luma_at(row0 + 4);
    y1[2 * i] = luma_at(row1), y1[2 * i + 1] = luma_at(row1 + 4);
    chroma_2x2(row0, row1, u + i, v + i);
  }
}

void rows420_nv12_portable(const uint8_t* row0,
                           const uint8_t* row1,
                           uint8_t* y0,
                           uint8_t* y1,
                           uint8_t* uv,
                           size_t blocks) {
  for (size_t i = 0; i < blocks; ++i, row0 += 8, row1 += 8) {
    y0[2 * i] = luma_at(row0), y0[2 * i + 1] = luma_at(row0 + 4);
    y1[2 * i] = luma_at(row1), y1[2 * i + 1] = luma_at(row1 + 4);
    chroma_2x2(row0, row1, uv + 2 * i, uv + 2 * i + 1);
  }
}

// The last block of an odd width: one column of one or two rows (the same row twice for one).
void last_column_420(const uint8_t* p0,
                     const uint8_t* p1,
                     uint8_t* y0,
                     uint8_t* y1,
                     uint8_t* u,
                     uint8_t* v) {
  *y0 = luma_at(p0);
  *y1 = luma_at(p1);
  const int b = p0[0] + p1[0], g = p0[1] + p1[1], r = p0[2] + p1[2];
  const float fr = static_cast<float>(r) * 0.5f, fg = static_cast<float>(g) * 0.5f,
              fb = static_cast<float>(b) * 0.5f;
  *u = u_of(fr, fg, fb);
  *v = v_of(fr, fg, fb);
}

}  // namespace

const RowKernels& portable_kernels() {
  static const RowKernels kernels{row444_portable, rows420_portable, rows420_nv12_portable};
  return kernels;
}

}  // namespace color_detail

namespace {

using color_detail::last_column_420;
using color_detail::RowKernels;

const RowKernels& kernels_for(ColorPath path) {
  switch (path) {
    case ColorPath::Portable:
      break;
    case ColorPath::Avx2:
      if (color_avx2_available())
        return *color_detail::avx2_kernels();
      break;
    case ColorPath::Avx512:
      if (color_avx512_available())
        return *color_detail::avx512_kernels();
      break;
    case ColorPath::Auto:
      if (color_avx512_available())
        return *color_detail::avx512_kernels();
      if (color_avx2_available())
        return *color_detail::avx2_kernels();
      break;
  }
  return color_detail::portable_kernels();
}

// Room a plane needs for `rows` rows of `cols` bytes: the last row needs only its own bytes.
ColorResult check_plane(const Plane& plane, size_t cols, size_t rows, const char* name) {
  if (rows == 0 || cols == 0)
    return Ok{};
  const uint64_t need = static_cast<uint64_t>(rows - 1) * plane.stride + cols;
  if (plane.stride < cols || plane.data.size() < need) {
    return Err{fmt::format("the {} plane is too small for {}x{} samples (stride {}, {} bytes)",
                           name, cols, rows, plane.stride, plane.data.size())};
  }
  return Ok{};
}

ColorResult check_source(std::span<const uint8_t> bgra, uint32_t width, uint32_t height) {
  if (bgra.size() < static_cast<uint64_t>(width) * height * 4) {
    return Err{fmt::format("a {}x{} BGRA picture needs {} bytes, got {}", width, height,
                           static_cast<uint64_t>(width) * height * 4, bgra.size())};
  }
  return Ok{};
}

}  // namespace

bool color_avx2_available() {
  static const bool available = [] {
#if defined(__x86_64__) || defined(__i386__)
    return color_detail::avx2_kernels() != nullptr && __builtin_cpu_supports("avx2") &&
           __builtin_cpu_supports("fma");
#else
    return false;
#endif
  }();
  return available;
}

bool color_avx512_available() {
  static const bool available = [] {
#if defined(__x86_64__)
    // The AVX-512 kernels hand rows too short for them to the AVX2 ones.
    return color_avx2_available() && color_detail::avx512_kernels() != nullptr &&
           __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
#else
    return false;
#endif
  }();
  return available;
}

ColorResult bgra_to_yuv_planar(std::span<const uint8_t> bgra,
                               uint32_t width,
                               uint32_t height,
                               Plane y,
                               Plane u,
                               Plane v,
                               unsigned shift,
                               ColorPath path) {
  if (shift > 1)
    return Err{fmt::format("chroma shift {} is neither 0 nor 1", shift)};
  if (auto r = check_source(bgra, width, height); !r)
    return r;
  const size_t chroma_cols = (static_cast<size_t>(width) + shift) >> shift;
  const size_t chroma_rows = (static_cast<size_t>(height) + shift) >> shift;
  if (auto r = check_plane(y, width, height, "Y"); !r)
    return r;
  if (auto r = check_plane(u, chroma_cols, chroma_rows, "U"); !r)
    return r;
  if (auto r = check_plane(v, chroma_cols, chroma_rows, "V"); !r)
    return r;
  if (width == 0 || height == 0)
    return Ok{};

  const RowKernels& k = kernels_for(path);
  const size_t row_bytes = static_cast<size_t>(width) * 4;
  const uint8_t* src = bgra.data();
  if (shift == 0) {
    for (size_t row = 0; row < height; ++row) {
      k.row444(src + row * row_bytes, y.data.data() + row * y.stride,
               u.data.data() + row * u.stride, v.data.data() + row * v.stride, width);
    }
    return Ok{};
  }
  const size_t full_blocks = width / 2;
  for (size_t k_row = 0; k_row < chroma_rows; ++k_row) {
    const size_t r0 = 2 * k_row;
    const size_t r1 = r0 + 1 < height ? r0 + 1 : r0;
    const uint8_t* row0 = src + r0 * row_bytes;
    const uint8_t* row1 = src + r1 * row_bytes;
    uint8_t* y0 = y.data.data() + r0 * y.stride;
    uint8_t* y1 = y.data.data() + r1 * y.stride;
    uint8_t* u_row = u.data.data() + k_row * u.stride;
    uint8_t* v_row = v.data.data() + k_row * v.stride;
    k.rows420(row0, row1, y0, y1, u_row, v_row, full_blocks);
    if (width % 2) {
      const size_t at = 2 * full_blocks;
      last_column_420(row0 + at * 4, row1 + at * 4, y0 + at, y1 + at, u_row + full_blocks,
                      v_row + full_blocks);
    }
  }
  return Ok{};
}

ColorResult bgra_to_nv12(std::span<const uint8_t> bgra,
                         uint32_t width,
                         uint32_t height,
                         std::span<uint8_t> dst,
                         ColorPath path) {
  if (width % 2)
    return Err{fmt::format("NV12 needs an even width, got {}", width)};
  if (auto r = check_source(bgra, width, height); !r)
    return r;
  if (dst.size() < nv12_size(width, height)) {
    return Err{fmt::format("an NV12 picture of {}x{} needs {} bytes, got {}", width, height,
                           nv12_size(width, height), dst.size())};
  }
  if (width == 0 || height == 0)
    return Ok{};

  const RowKernels& k = kernels_for(path);
  const size_t row_bytes = static_cast<size_t>(width) * 4;
  const uint8_t* src = bgra.data();
  uint8_t* luma = dst.data();
  uint8_t* chroma = dst.data() + static_cast<size_t>(width) * height;
  const size_t chroma_rows = (static_cast<size_t>(height) + 1) / 2;
  for (size_t k_row = 0; k_row < chroma_rows; ++k_row) {
    const size_t r0 = 2 * k_row;
    const size_t r1 = r0 + 1 < height ? r0 + 1 : r0;
    k.rows420_nv12(src + r0 * row_bytes, src + r1 * row_bytes, luma + r0 * width, luma + r1 * width,
                   chroma + k_row * width, width / 2);
  }
  return Ok{};
}

}  // namespace kestrovan::media
