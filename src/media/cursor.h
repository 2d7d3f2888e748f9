// The mouse pointer's shape for the viewer, which draws the pointer itself: noticing that the
// system's pointer changed, and turning a pointer's (or an icon's) bitmaps into RGBA with its
// hotspot. The session asks on its own schedule; an unchanged pointer costs one query.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/desktop.h"

namespace kestrovan::media {

struct CursorShape {
  std::vector<uint8_t> rgba;  // R, G, B, A; rows top to bottom without gaps
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t hotspot_x = 0;
  uint32_t hotspot_y = 0;
  bool operator==(const CursorShape&) const = default;
};

struct CursorUpdate {
  enum class Kind : uint8_t { Unchanged, Hidden, Shape };
  Kind kind = Kind::Unchanged;
  CursorShape shape;  // with Kind::Shape
};

// What the caller remembers of the pointer between looks: empty at first, 0 for hidden, else the
// handle of the shape last sent.
using LastCursor = std::optional<platform::CursorHandle>;

// Looks at the pointer: Unchanged while it stays as `last` says, Hidden once when it goes away,
// Shape when it shows a new shape. A shape that cannot be read gives Unchanged and is tried again
// at the next look.
CursorUpdate capture_cursor_shape(LastCursor& last);
// The pointer's shape as RGBA; none when its bitmaps cannot be read, it has no mask, or it is
// not 1 to 256 pixels on each side.
std::optional<CursorShape> cursor_to_rgba(platform::CursorHandle handle);

// A 1-bit mask with its row length in bytes.
struct MaskBits {
  std::span<const uint8_t> bytes;
  uint32_t stride = 0;
};
// A colour icon (BGRA, top-down, width x height) as RGBA. Its own alpha when any whole pixel has
// one; else alpha from the AND mask (0 where the bit is 1; 255 where it is 0, lies beyond the
// mask, or there is no mask). Pixels beyond the colour bytes stay (0, 0, 0, 0).
std::vector<uint8_t> cursor_color_to_rgba(std::span<const uint8_t> colour,
                                          std::optional<MaskBits> mask,
                                          uint32_t width,
                                          uint32_t height);
// A monochrome icon (AND mask rows, then XOR mask rows, `height` each) as RGBA: AND 0 XOR 0
// black, AND 0 XOR 1 white, AND 1 XOR 0 transparent, AND 1 XOR 1 (screen inversion) black. A
// bit beyond the mask counts as 0.
std::vector<uint8_t> cursor_mask_to_rgba(std::span<const uint8_t> mask,
                                         uint32_t stride,
                                         uint32_t width,
                                         uint32_t height);

}  // namespace kestrovan::media
