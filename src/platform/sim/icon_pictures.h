// Icon pictures on the simulated machine: the icons inside program files (RT_GROUP_ICON and
// RT_ICON resources) and .ico files, each entry a PNG or a DIB (1, 4, 8, 24 or 32 bits with its
// AND mask); scaling to a square size; and the picture the machine
// makes for a path or name that has no icon of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "platform/pe_image.h"
#include "platform/shell_items.h"

namespace kestrovan::platform::sim {

// Icon entries wider or higher than this are not read.
inline constexpr uint32_t kMaxIconSide = 1024;

// One icon entry's bytes (PNG or DIB) as a picture; none when they do not read.
std::optional<RgbaImage> decode_icon_entry(std::span<const std::byte> bytes);

// The picture scaled to `size` × `size` (nearest pixel).
RgbaImage scaled_square(const RgbaImage& picture, uint32_t size);

// The icon of a program file's icon group (`index` ≥ 0: the index-th group; negative: the group
// with id -index), the entry nearest `size`, scaled to `size`. None when the file has no such
// group; also none (never another picture) when the group or its icon is malformed.
std::optional<RgbaImage> program_icon(const PeImage& image, int32_t index, uint32_t size);
// The same for an .ico file (only index 0).
std::optional<RgbaImage> ico_file_icon(std::span<const std::byte> file, uint32_t size);

// The machine's picture of a text (a path, an AUMID): opaque colours from the text's hash.
RgbaImage hash_picture(std::string_view text, uint32_t size);

}  // namespace kestrovan::platform::sim
