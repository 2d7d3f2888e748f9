// Bilinear scaling of a BGRA picture to a percentage of its size, for the link's picture size.
#pragma once

#include <cstdint>

#include "media/color.h"
#include "media/pipeline.h"

namespace kestrovan::media {

// The size a dimension takes at `pct` percent: 2 x floor(d x pct / 200) in 32-bit unsigned
// arithmetic, at least 2, so always even.
uint32_t scaled_dimension(uint32_t d, uint8_t pct);

// A new picture at `pct` percent of `frame`'s size (both sides even, at least 2), each of the four
// channels interpolated bilinearly in single precision and rounded half away from zero. At 100
// or more, or for an empty or malformed picture, a copy of `frame`. The result's rotation is 0.
// `path` picks the kernels as for the colour conversion; scaling has AVX2 kernels (which the
// AVX-512 choice uses too) and a portable path, all giving the same bytes.
CapturedFrame scale_frame_percent(const CapturedFrame& frame,
                                  uint8_t pct,
                                  ColorPath path = ColorPath::Auto);

}  // namespace kestrovan::media
