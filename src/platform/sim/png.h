// PNG files of the simulated machine (window content, pictures the tools write), through libspng.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/outcome.h"

namespace kestrovan::platform::sim {

// 8-bit RGBA, rows top to bottom without gaps.
struct RgbaPicture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

// Pictures larger than this on either side are refused.
inline constexpr uint32_t kMaxPngSide = 16384;

// Any PNG colour type and depth, converted to 8-bit RGBA.
Outcome<RgbaPicture> read_png(const std::filesystem::path& path);
// An 8-bit RGBA PNG.
Outcome<void> write_png(const std::filesystem::path& path, const RgbaPicture& picture);

}  // namespace kestrovan::platform::sim
