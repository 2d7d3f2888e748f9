#include "platform/sim/cursor_shapes.h"

#include <cstdlib>
#include <functional>
#include <string>

namespace kestrovan::platform::sim {
namespace {

constexpr uint32_t kSize = 32;
constexpr uint32_t kMaskRow = 4;  // 32 pixels, 16-bit padded

void set_bit(std::vector<uint8_t>& bits, uint32_t row, uint32_t x) {
  bits[row * kMaskRow + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
}

// A colour shape: white inside `inside`, a black rim around it, transparent elsewhere; the AND
// mask is 1 where the shape is transparent.
SimCursorShape colour_shape(CursorHandle handle,
                            uint32_t hx,
                            uint32_t hy,
                            const std::function<bool(int, int)>& inside) {
  auto filled = [&](int x, int y) {
    return x >= 0 && y >= 0 && x < int(kSize) && y < int(kSize) && inside(x, y);
  };
  CursorBitmap colour{kSize, kSize, std::vector<uint8_t>(kSize * kSize * 4)};
  CursorBitmap mask{kSize, kSize, std::vector<uint8_t>(kSize * kMaskRow)};
  for (int y = 0; y < int(kSize); ++y) {
    for (int x = 0; x < int(kSize); ++x) {
      uint8_t* p = &colour.bits[(size_t(y) * kSize + size_t(x)) * 4];
      if (!filled(x, y)) {
        set_bit(mask.bits, uint32_t(y), uint32_t(x));
        continue;
      }
      const bool rim =
          !filled(x - 1, y) || !filled(x + 1, y) || !filled(x, y - 1) || !filled(x, y + 1);
      p[0] = p[1] = p[2] = rim ? 0 : 255;
      p[3] = 255;
    }
  }
  return {handle, hx, hy, std::move(mask), std::move(colour)};
}

SimCursorShape arrow() {
  return colour_shape(kArrowCursor, 0, 0, [](int x, int y) {
    const bool head = x <= y && x + y <= 25 && y <= 17;
    const bool stem = y >= 12 && y <= 22 && x >= 5 + (y - 12) / 2 && x <= 8 + (y - 12) / 2;
    return head || stem;
  });
}

SimCursorShape hand() {
  return colour_shape(kHandCursor, 9, 0, [](int x, int y) {
    const bool finger = x >= 7 && x <= 11 && y <= 14;
    const bool palm = x >= 4 && x <= 20 && y >= 11 && y <= 26 && !(y >= 24 && (x < 6 || x > 18));
    return finger || palm;
  });
}

// The I-beam: a white bar with serifs on a black rim (AND 0), transparent around (AND 1, XOR 0).
SimCursorShape ibeam() {
  auto beam = [](int x, int y) {
    return (x >= 15 && x <= 16 && y >= 6 && y <= 25) || ((y == 5 || y == 26) && x >= 12 && x <= 19);
  };
  CursorBitmap mask{kSize, kSize * 2, std::vector<uint8_t>(kSize * 2 * kMaskRow)};
  for (int y = 0; y < int(kSize); ++y) {
    for (int x = 0; x < int(kSize); ++x) {
      bool near = false;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx)
          near = near || beam(x + dx, y + dy);
      }
      if (!near)
        set_bit(mask.bits, uint32_t(y), uint32_t(x));  // AND 1: transparent
      if (beam(x, y))
        set_bit(mask.bits, kSize + uint32_t(y), uint32_t(x));  // XOR 1: white
    }
  }
  return {kIbeamCursor, 16, 16, std::move(mask), std::nullopt};
}

}  // namespace

std::optional<CursorHandle> cursor_handle(std::string_view name) {
  if (name == "arrow")
    return kArrowCursor;
  if (name == "ibeam")
    return kIbeamCursor;
  if (name == "hand")
    return kHandCursor;
  if (auto h = parse_handle(nlohmann::json(std::string(name))))
    return *h;
  return std::nullopt;
}

std::optional<SimCursorShape> cursor_shape(const DesktopState& state, CursorHandle handle) {
  switch (handle) {
    case kArrowCursor:
      return arrow();
    case kIbeamCursor:
      return ibeam();
    case kHandCursor:
      return hand();
    default:
      break;
  }
  for (const auto& shape : state.cursor.shapes) {
    if (shape.handle == handle)
      return shape;
  }
  return std::nullopt;
}

CursorHandle cursor_shape_at(const DesktopState& state) {
  if (state.cursor.shape)
    return cursor_handle(*state.cursor.shape).value_or(kArrowCursor);
  if (const SimWindow* w = state.window_at(state.cursor.x, state.cursor.y))
    return cursor_handle(w->cursor).value_or(kArrowCursor);
  return kArrowCursor;
}

}  // namespace kestrovan::platform::sim
