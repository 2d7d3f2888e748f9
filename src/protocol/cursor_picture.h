// Converts the bitmaps of a Windows cursor or icon (as the platform's cursor reader hands them over,
// plain bytes) into straight RGBA: width x height pixels, 4 bytes each (red, green, blue, alpha),
// rows top to bottom, packed. Pixels that the input does not reach stay (0, 0, 0, 0). The
// converters never read outside the spans they are given and cannot fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "protocol/viewer_messages.h"

namespace kestrovan::protocol {

// A 1-bit-per-pixel bitmap: rows top to bottom, `stride` bytes each, leftmost pixel in the most
// significant bit.
struct MaskBits {
  std::span<const uint8_t> bytes;
  size_t stride = 0;
};

// Rows of a mask bitmap are padded to 16 bits: ((width + 15) / 8) rounded down to even.
size_t mask_stride(uint32_t width);

// A 32-bit colour bitmap (stored blue, green, red, alpha; rows of width x 4 bytes). When no pixel
// has an alpha other than 0, alpha comes from the AND mask (bit 0 or beyond the mask: 255; bit 1:
// 0), or is 255 without a mask; otherwise alpha is copied as stored.
std::vector<uint8_t> cursor_color_to_rgba(std::span<const uint8_t> color,
                                          std::optional<MaskBits> mask, uint32_t width,
                                          uint32_t height);

// A monochrome cursor: the mask holds `height` rows of the AND mask, then `height` rows of the XOR
// mask. AND 0/XOR 0 black, 0/1 white, 1/0 transparent, 1/1 (screen-inverting) black.
std::vector<uint8_t> cursor_mask_to_rgba(std::span<const uint8_t> mask, size_t stride,
                                         uint32_t width, uint32_t height);

// The `cursor` event of a picture: sizes, hot spot and the pixels in base64.
streamer_event::Cursor cursor_event(std::span<const uint8_t> rgba, uint32_t width,
                                    uint32_t height, uint32_t hotspot_x, uint32_t hotspot_y);

}  // namespace kestrovan::protocol
