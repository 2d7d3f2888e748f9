// RgbaImage: a picture of 8-bit R, G, B, A bytes per pixel, rows top to bottom without gaps (icons,
// PNG content, the pictures the shell gives).
#pragma once

#include <cstdint>
#include <vector>

namespace kestrovan::platform {

struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
  // Valid when both sides are non-zero and the bytes are width × height × 4.
  bool valid() const {
    return width != 0 && height != 0 && rgba.size() == uint64_t{width} * height * 4;
  }
  bool operator==(const RgbaImage&) const = default;
};

}  // namespace kestrovan::platform
