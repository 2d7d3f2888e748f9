// Rect: a rectangle in virtual-screen pixels (physical pixels: the process is per-monitor DPI
// aware, so negative values occur for monitors left of or above the primary one). `right` and
// `bottom` are exclusive. Logs print it in its debug form,
// "Rect { left: 1, top: 2, right: 3, bottom: 4 }".
#pragma once

#include <cstdint>

#include <fmt/format.h>

namespace kestrovan::platform {

struct Rect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;

  // In 64 bits, so that no pair of 32-bit edges overflows.
  int64_t width() const { return int64_t{right} - left; }
  int64_t height() const { return int64_t{bottom} - top; }
  // Empty when the width or the height is not above 0.
  bool empty() const { return width() <= 0 || height() <= 0; }
  bool contains(int32_t x, int32_t y) const {
    return x >= left && x < right && y >= top && y < bottom;
  }
  bool operator==(const Rect&) const = default;
};

}  // namespace kestrovan::platform

template <>
struct fmt::formatter<kestrovan::platform::Rect> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const kestrovan::platform::Rect& r, Context& ctx) const {
    return fmt::format_to(ctx.out(), "Rect {{ left: {}, top: {}, right: {}, bottom: {} }}", r.left,
                          r.top, r.right, r.bottom);
  }
};
