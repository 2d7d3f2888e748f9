#include "media/scale.h"

#include <cmath>

namespace kestrovan::media {

namespace {

inline uint8_t to_byte(float v) {
  float r = std::round(v);
  if (r < 0.0f)
    r = 0.0f;
  if (r > 255.0f)
    r = 255.0f;
  return static_cast<uint8_t>(r);
}

// Where an output row or column samples the source: the two neighbours and the weight of the
// second, from the centre of the output sample mapped back (clamped to the picture).
struct Tap {
  uint32_t i0, i1;
  float f;
};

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

}  // namespace

uint32_t scaled_dimension(uint32_t d, uint8_t pct) {
  const uint32_t scaled = 2 * (d * pct / 200);
  return scaled < 3 ? 2 : scaled;
}

CapturedFrame scale_frame_percent(const CapturedFrame& frame, uint8_t pct) {
  if (pct >= 100 || frame.width == 0 || frame.height == 0 || !frame.well_formed()) {
    return frame;
  }
  const uint32_t w = frame.width, h = frame.height;
  const uint32_t ow = scaled_dimension(w, pct), oh = scaled_dimension(h, pct);
  CapturedFrame out;
  out.width = ow;
  out.height = oh;
  out.pixels.assign(static_cast<size_t>(ow) * oh * 4, 0);

  const float sx = static_cast<float>(w) / static_cast<float>(ow);
  const float sy = static_cast<float>(h) / static_cast<float>(oh);
  std::vector<Tap> columns(ow);
  for (uint32_t j = 0; j < ow; ++j)
    columns[j] = tap_for(j, sx, w);

  const size_t stride = static_cast<size_t>(w) * 4;
  uint8_t* dst = out.pixels.data();
  for (uint32_t i = 0; i < oh; ++i) {
    const Tap row = tap_for(i, sy, h);
    const uint8_t* r0 = frame.pixels.data() + row.i0 * stride;
    const uint8_t* r1 = frame.pixels.data() + row.i1 * stride;
    const float fy = row.f;
    for (uint32_t j = 0; j < ow; ++j) {
      const Tap& col = columns[j];
      const float fx = col.f;
      for (size_t c = 0; c < 4; ++c) {
        const float s00 = r0[col.i0 * 4 + c], s10 = r0[col.i1 * 4 + c];
        const float s01 = r1[col.i0 * 4 + c], s11 = r1[col.i1 * 4 + c];
        *dst++ = to_byte(((1.0f - fx) * s00 + fx * s10) * (1.0f - fy) +
                         ((1.0f - fx) * s01 + fx * s11) * fy);
      }
    }
  }
  return out;
}

}  // namespace kestrovan::media
