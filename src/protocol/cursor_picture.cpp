#include "protocol/cursor_picture.h"

#include "protocol/base64.h"

namespace kestrovan::protocol {

namespace {

// The bit of pixel (x, y) in a 1-bit bitmap, or none when its byte lies beyond the data.
std::optional<bool> bit_at(std::span<const uint8_t> bytes, size_t stride, size_t x, size_t y) {
  size_t at = y * stride + x / 8;
  if (at >= bytes.size()) return std::nullopt;
  return ((bytes[at] >> (7 - x % 8)) & 1) != 0;
}

}  // namespace

size_t mask_stride(uint32_t width) { return ((static_cast<size_t>(width) + 15) / 8) & ~size_t{1}; }

std::vector<uint8_t> cursor_color_to_rgba(std::span<const uint8_t> color,
                                          std::optional<MaskBits> mask, uint32_t width,
                                          uint32_t height) {
  const size_t pixels = static_cast<size_t>(width) * height;
  std::vector<uint8_t> out(pixels * 4, 0);
  const size_t whole = std::min(pixels, color.size() / 4);
  bool own_alpha = false;
  for (size_t i = 0; i < color.size() / 4 && !own_alpha; ++i) own_alpha = color[i * 4 + 3] != 0;
  for (size_t i = 0; i < whole; ++i) {
    const uint8_t* in = &color[i * 4];
    uint8_t* px = &out[i * 4];
    px[0] = in[2];
    px[1] = in[1];
    px[2] = in[0];
    if (own_alpha) {
      px[3] = in[3];
    } else if (mask) {
      auto bit = bit_at(mask->bytes, mask->stride, i % width, i / width);
      px[3] = bit.value_or(false) ? 0 : 255;
    } else {
      px[3] = 255;
    }
  }
  return out;
}

std::vector<uint8_t> cursor_mask_to_rgba(std::span<const uint8_t> mask, size_t stride,
                                         uint32_t width, uint32_t height) {
  std::vector<uint8_t> out(static_cast<size_t>(width) * height * 4, 0);
  for (size_t y = 0; y < height; ++y) {
    for (size_t x = 0; x < width; ++x) {
      auto and_bit = bit_at(mask, stride, x, y);
      auto xor_bit = bit_at(mask, stride, x, y + height);
      uint8_t* px = &out[(y * width + x) * 4];
      bool white = false;
      bool opaque = true;
      if (!and_bit) {
        white = xor_bit.value_or(false);
      } else if (!xor_bit) {
        opaque = !*and_bit;
      } else if (*and_bit) {
        opaque = *xor_bit;  // 1/1 shows black; 1/0 is transparent
      } else {
        white = *xor_bit;
      }
      if (white) px[0] = px[1] = px[2] = 255;
      px[3] = opaque ? 255 : 0;
    }
  }
  return out;
}

streamer_event::Cursor cursor_event(std::span<const uint8_t> rgba, uint32_t width,
                                    uint32_t height, uint32_t hotspot_x, uint32_t hotspot_y) {
  return {width, height, hotspot_x, hotspot_y, base64_encode(rgba)};
}

}  // namespace kestrovan::protocol
