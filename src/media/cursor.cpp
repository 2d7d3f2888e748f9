#include "media/cursor.h"

#include <algorithm>

#include "platform/services.h"

namespace kestrovan::media {
namespace {

// Pointer bitmaps are at most this large on each side.
constexpr uint32_t kMaxCursorSide = 256;
// A handle whose bits are all ones counts as none.
constexpr platform::CursorHandle kAllOnes = ~platform::CursorHandle{0};

// The bit of pixel x in row `row` (most significant bit first); nullopt when beyond the data.
std::optional<bool> mask_bit(std::span<const uint8_t> bytes,
                             uint32_t stride,
                             uint64_t row,
                             uint32_t x) {
  const uint64_t index = row * stride + x / 8;
  if (index >= bytes.size())
    return std::nullopt;
  return (bytes[index] >> (7 - x % 8)) & 1;
}

}  // namespace

std::vector<uint8_t> cursor_color_to_rgba(std::span<const uint8_t> colour,
                                          std::optional<MaskBits> mask,
                                          uint32_t width,
                                          uint32_t height) {
  const size_t pixels = size_t{width} * height;
  std::vector<uint8_t> out(pixels * 4);
  const size_t whole = std::min(pixels, colour.size() / 4);
  bool own_alpha = false;
  for (size_t i = 0; i < whole && !own_alpha; ++i)
    own_alpha = colour[i * 4 + 3] != 0;
  for (size_t i = 0; i < whole; ++i) {
    const uint8_t* s = &colour[i * 4];
    uint8_t* d = &out[i * 4];
    d[0] = s[2], d[1] = s[1], d[2] = s[0];
    if (own_alpha) {
      d[3] = s[3];
    } else if (mask) {
      const auto bit =
          mask_bit(mask->bytes, mask->stride, i / width, static_cast<uint32_t>(i % width));
      d[3] = bit.value_or(false) ? 0 : 255;
    } else {
      d[3] = 255;
    }
  }
  return out;
}

std::vector<uint8_t> cursor_mask_to_rgba(std::span<const uint8_t> mask,
                                         uint32_t stride,
                                         uint32_t width,
                                         uint32_t height) {
  std::vector<uint8_t> out(size_t{width} * height * 4);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const bool and_bit = mask_bit(mask, stride, y, x).value_or(false);
      const bool xor_bit = mask_bit(mask, stride, uint64_t{y} + height, x).value_or(false);
      uint8_t* d = &out[(size_t{y} * width + x) * 4];
      const uint8_t v = !and_bit && xor_bit ? 255 : 0;
      d[0] = d[1] = d[2] = v;
      d[3] = and_bit && !xor_bit ? 0 : 255;
    }
  }
  return out;
}

std::optional<CursorShape> cursor_to_rgba(platform::CursorHandle handle) {
  auto bitmaps = platform::desktop().cursor_bitmaps(handle);
  if (!bitmaps || !bitmaps->mask)
    return std::nullopt;
  const platform::CursorBitmap& mask = *bitmaps->mask;
  const bool has_colour = bitmaps->colour.has_value();
  // A monochrome pointer keeps its AND mask above its XOR mask in one bitmap of twice the height.
  const uint32_t width = mask.width;
  const uint32_t height = has_colour ? mask.height : mask.height / 2;
  if (width < 1 || width > kMaxCursorSide || height < 1 || height > kMaxCursorSide)
    return std::nullopt;
  // Rows padded to 16 bits.
  const uint32_t stride = ((width + 15) / 8) & ~uint32_t{1};
  std::vector<uint8_t> bits(size_t{stride} * mask.height);
  if (mask.bits.empty())
    return std::nullopt;
  std::copy_n(mask.bits.begin(), std::min(bits.size(), mask.bits.size()), bits.begin());
  CursorShape shape{{}, width, height, bitmaps->hotspot_x, bitmaps->hotspot_y};
  if (has_colour) {
    const size_t wanted = size_t{width} * 4 * height;
    if (bitmaps->colour->bits.size() < wanted)
      return std::nullopt;  // fewer lines than the pointer is high
    shape.rgba = cursor_color_to_rgba(std::span(bitmaps->colour->bits).first(wanted),
                                      MaskBits{bits, stride}, width, height);
  } else {
    shape.rgba = cursor_mask_to_rgba(bits, stride, width, height);
  }
  return shape;
}

CursorUpdate capture_cursor_shape(LastCursor& last) {
  auto info = platform::desktop().cursor();
  if (!info && info.error().code != 0)
    return {};
  // A failure without a code reads as an empty answer: hidden.
  const platform::CursorInfo current = info ? *info : platform::CursorInfo{};
  if (!current.showing) {
    if (last == platform::CursorHandle{0})
      return {};
    last = 0;
    return {CursorUpdate::Kind::Hidden, {}};
  }
  const platform::CursorHandle handle = current.shape == kAllOnes ? 0 : current.shape;
  if (last == handle)
    return {};
  last = handle;
  if (handle == 0)
    return {CursorUpdate::Kind::Hidden, {}};
  auto shape = cursor_to_rgba(handle);
  if (!shape) {
    last.reset();  // look again next time
    return {};
  }
  return {CursorUpdate::Kind::Shape, std::move(*shape)};
}

}  // namespace kestrovan::media
