#include "media/scale.h"

#include <cmath>

#include "media/scale_kernels.h"

namespace kestrovan::media {

namespace scale_detail {
namespace {

inline uint8_t to_byte(float v) {
  float r = std::round(v);
  if (r < 0.0f)
    r = 0.0f;
  if (r > 255.0f)
    r = 255.0f;
  return static_cast<uint8_t>(r);
}

}  // namespace

void scale_portable(const ScaleJob& job) {
  const size_t stride = static_cast<size_t>(job.width) * 4;
  uint8_t* dst = job.dst;
  for (uint32_t i = 0; i < job.out_height; ++i) {
    const Tap& row = job.rows[i];
    const uint8_t* r0 = job.src + row.i0 * stride;
    const uint8_t* r1 = job.src + row.i1 * stride;
    const float fy = row.f;
    for (uint32_t j = 0; j < job.out_width; ++j) {
      const Tap& col = job.columns[j];
      const float fx = col.f;
      for (size_t c = 0; c < 4; ++c) {
        const float s00 = r0[col.i0 * 4 + c], s10 = r0[col.i1 * 4 + c];
        const float s01 = r1[col.i0 * 4 + c], s11 = r1[col.i1 * 4 + c];
        *dst++ = to_byte(((1.0f - fx) * s00 + fx * s10) * (1.0f - fy) +
                         ((1.0f - fx) * s01 + fx * s11) * fy);
      }
    }
  }
}

bool halves_exactly(const ScaleJob& job) {
  auto halves = [](const Tap* taps, uint32_t n) {
    for (uint32_t k = 0; k < n; ++k) {
      if (taps[k].i0 != 2 * k || taps[k].i1 != 2 * k + 1 || taps[k].f != 0.5f)
        return false;
    }
    return true;
  };
  return halves(job.columns, job.out_width) && halves(job.rows, job.out_height);
}

}  // namespace scale_detail

namespace {

using scale_detail::Tap;

// The sample position of output row or column `out`: its centre mapped back, clamped to the
// picture.
Tap tap_for(uint32_t out, float factor, uint32_t source_size) {
  float pos = (static_cast<float>(out) + 0.5f) * factor - 0.5f;
  const float last = static_cast<float>(source_size - 1);
  if (pos < 0.0f)
    pos = 0.0f;
  if (pos > last)
    pos = last;
  const float base = std::floor(pos);
  const auto i0 = static_cast<uint32_t>(base);
  const uint32_t i1 = i0 + 1 < source_size ? i0 + 1 : source_size - 1;
  return {i0, i1, pos - base};
}

std::vector<Tap> taps(uint32_t out_size, uint32_t source_size) {
  const float factor = static_cast<float>(source_size) / static_cast<float>(out_size);
  std::vector<Tap> t(out_size);
  for (uint32_t k = 0; k < out_size; ++k)
    t[k] = tap_for(k, factor, source_size);
  return t;
}

scale_detail::ScaleKernel kernel_for(ColorPath path) {
  const bool vector =
      path == ColorPath::Auto || path == ColorPath::Avx2 || path == ColorPath::Avx512;
  if (vector && color_avx2_available() && scale_detail::avx2_scale_kernel() != nullptr)
    return scale_detail::avx2_scale_kernel();
  return scale_detail::scale_portable;
}

}  // namespace

uint32_t scaled_dimension(uint32_t d, uint8_t pct) {
  const uint32_t scaled = 2 * (d * pct / 200);
  return scaled < 3 ? 2 : scaled;
}

CapturedFrame scale_frame_percent(const CapturedFrame& frame, uint8_t pct, ColorPath path) {
  if (pct >= 100 || frame.width == 0 || frame.height == 0 || !frame.well_formed()) {
    return frame;
  }
  const uint32_t w = frame.width, h = frame.height;
  CapturedFrame out;
  out.width = scaled_dimension(w, pct);
  out.height = scaled_dimension(h, pct);
  out.pixels.assign(static_cast<size_t>(out.width) * out.height * 4, 0);

  const std::vector<Tap> columns = taps(out.width, w), rows = taps(out.height, h);
  kernel_for(path)({frame.pixels.data(), w, h, out.pixels.data(), out.width, out.height,
                    columns.data(), rows.data()});
  return out;
}

}  // namespace kestrovan::media
