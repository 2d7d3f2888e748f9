// Synthetic test pictures that look like a screen of text scrolling up one line per picture, with
// a small block moving right, for timing encoders on content like the streamed apps'. The same
// arguments always give the same bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

struct aom_image;

namespace kestrovan::media {

// BGRA, rows top to bottom, stride width x 4.
struct SampleFrame {
  std::vector<uint8_t> bgra;
  uint32_t width = 0;
  uint32_t height = 0;
};

// `count` pictures of width x height, cut out of one tall canvas drawn once.
std::vector<SampleFrame> make_sample_frames(uint32_t width, uint32_t height, uint32_t count);

struct AomImageFree {
  void operator()(aom_image* image) const;
};
using AomImage = std::unique_ptr<aom_image, AomImageFree>;

// A fresh libaom I420 image (32-byte aligned) holding the picture in 4:2:0.
// Throws Error "aom_img_alloc failed for {}x{}".
AomImage sample_frame_to_i420(const SampleFrame& frame);

}  // namespace kestrovan::media
