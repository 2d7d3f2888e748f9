// The brand mark: its eight PNG pictures, the status light drawn into the tray icon's corner, and
// the program icon chosen by size.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/rgba_image.h"

namespace kestrovan::ui {

using platform::RgbaImage;

// The sides of the brand pictures, smallest first.
inline constexpr uint32_t kBrandSides[] = {16, 20, 24, 32, 40, 48, 64, 256};

// The 8-bit RGBA PNG of the brand picture with this side (one of kBrandSides); empty otherwise.
std::span<const uint8_t> brand_png(uint32_t side);

// Light codes 0 green circle, 1 yellow triangle, 2 red square, 3 red cross: a size x size RGBA
// picture (straight alpha); a code above 3 draws nothing (all transparent).
std::vector<uint8_t> draw_status_light(uint32_t size, uint8_t code);

// The tray icon: the brand picture at `size` with the light in its lower right corner; none when
// the picture cannot be decoded or the size is 0.
std::optional<RgbaImage> brand_icon_with_light(uint32_t size, uint8_t code);

// The icon the system makes for a window or the tray: the chosen picture's PNG and the size it is
// scaled to (sizes below 17 become 16).
struct ProgramIcon {
  std::span<const uint8_t> png;
  uint32_t size = 0;
};
ProgramIcon load_program_icon(uint32_t size);

}  // namespace kestrovan::ui
