// PNG pictures in and out, through libspng: the one PNG decoder and encoder of the program's
// windows and icons.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/rgba_image.h"

namespace kestrovan::media {

using platform::RgbaImage;

// The most memory a decoded picture may take.
inline constexpr uint64_t kPngMemoryLimit = 64u << 20;

// Any PNG as 8-bit RGBA: palette and low bit depths expanded, 16-bit samples cut to their high
// byte, a transparency chunk turned into alpha, grey to (g, g, g, 255) (alpha 255 wherever the
// picture has none). None for bytes that are not a whole PNG, a picture larger than the limit,
// or pixels that do not come out as exactly 4 x width x height bytes.
std::optional<RgbaImage> decode_png_rgba(std::span<const uint8_t> bytes);

// An 8-bit RGBA PNG of the picture; none when the picture is not valid (RgbaImage::valid).
std::optional<std::vector<uint8_t>> rgba_to_png(const RgbaImage& picture);

}  // namespace kestrovan::media
