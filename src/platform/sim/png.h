// PNG files of the simulated machine (window content, pictures the tools write), through libspng.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "platform/outcome.h"
#include "platform/rgba_image.h"

namespace kestrovan::platform::sim {

// 8-bit RGBA, rows top to bottom without gaps.
using RgbaPicture = RgbaImage;

// Pictures larger than this on either side are refused.
inline constexpr uint32_t kMaxPngSide = 16384;

// Any PNG colour type and depth, converted to 8-bit RGBA; pictures larger than `max_side` on
// either side are refused.
Outcome<RgbaPicture> read_png(const std::filesystem::path& path, uint32_t max_side = kMaxPngSide);
Outcome<RgbaPicture> decode_png(std::span<const std::byte> bytes, uint32_t max_side = kMaxPngSide);
// An 8-bit RGBA PNG.
Outcome<void> write_png(const std::filesystem::path& path, const RgbaPicture& picture);
Outcome<std::vector<std::byte>> encode_png(const RgbaPicture& picture);

}  // namespace kestrovan::platform::sim
