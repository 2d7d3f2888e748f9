// Image: a CPU picture in BGRA, 4 bytes a pixel (blue, green, red, alpha), rows top to bottom,
// each row `pitch` bytes long (at least width x 4; the bytes past width x 4 carry nothing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrovan::platform {

struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t pitch = 0;
  std::vector<uint8_t> bytes;

  // A zeroed (transparent black) picture with rows of exactly width x 4 bytes.
  static Image blank(uint32_t width, uint32_t height) {
    Image image{width, height, width * 4, {}};
    image.bytes.resize(size_t{image.pitch} * height);
    return image;
  }
  uint8_t* pixel(uint32_t x, uint32_t y) { return &bytes[size_t{y} * pitch + size_t{x} * 4]; }
  const uint8_t* pixel(uint32_t x, uint32_t y) const {
    return &bytes[size_t{y} * pitch + size_t{x} * 4];
  }
};

}  // namespace kestrovan::platform
