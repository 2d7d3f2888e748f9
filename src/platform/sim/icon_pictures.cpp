#include "platform/sim/icon_pictures.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "platform/sim/png.h"

namespace kestrovan::platform::sim {
namespace {

constexpr uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// One entry of an icon directory, from a group resource (GRPICONDIRENTRY, 14 bytes: width u8,
// height u8 (0 = 256), colours u8, reserved u8, planes u16, bit count u16, bytes u32, id u16) or
// from an .ico file (ICONDIRENTRY, 16 bytes: the same up to bytes, then the file offset u32).
struct DirectoryEntry {
  uint32_t side = 0;
  uint16_t bits = 0;
  uint32_t bytes = 0;
  uint32_t where = 0;  // resource id, or file offset
};

// ICONDIR / GRPICONDIR: reserved u16 (0), type u16 (1 = icon), count u16, then the entries.
std::optional<std::vector<DirectoryEntry>> read_directory(std::span<const std::byte> bytes,
                                                          bool file_form) {
  ByteReader r(bytes);
  auto reserved = r.u16_le();
  auto type = r.u16_le();
  auto count = r.u16_le();
  if (!reserved || !type || !count || *reserved != 0 || *type != 1 || *count == 0)
    return std::nullopt;
  std::vector<DirectoryEntry> out;
  for (uint16_t i = 0; i < *count; ++i) {
    auto width = r.u8();
    auto height = r.u8();
    (void)r.skip(2);  // colours, reserved
    auto planes = r.u16_le();
    auto bits = r.u16_le();
    auto size = r.u32_le();
    auto where = file_form ? r.u32_le() : std::optional<uint32_t>(r.u16_le());
    if (!width || !height || !planes || !bits || !size || !where)
      return std::nullopt;
    const uint32_t w = *width == 0 ? 256 : *width, h = *height == 0 ? 256 : *height;
    out.push_back({std::max(w, h), *bits, *size, *where});
  }
  return out;
}

// The entry nearest `size`; on a tie the deeper, then the larger one.
const DirectoryEntry& nearest(const std::vector<DirectoryEntry>& entries, uint32_t size) {
  const auto distance = [&](const DirectoryEntry& e) {
    return e.side > size ? e.side - size : size - e.side;
  };
  return *std::min_element(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
    if (distance(a) != distance(b))
      return distance(a) < distance(b);
    if (a.bits != b.bits)
      return a.bits > b.bits;
    return a.side > b.side;
  });
}

uint8_t byte_at(std::span<const std::byte> bytes, size_t at) {
  return static_cast<uint8_t>(bytes[at]);
}

// A DIB icon entry: BITMAPINFOHEADER (biSize u32, biWidth i32, biHeight i32 = twice the icon's
// height, biPlanes u16, biBitCount u16, biCompression u32 (0 = BI_RGB), biSizeImage u32, two
// resolutions, biClrUsed u32, biClrImportant u32), a palette of 4-byte B, G, R, 0 colours for
// up to 8 bits, the colour rows bottom-up (rows padded to 4 bytes), then the 1-bit AND mask rows
// bottom-up (1 = transparent).
std::optional<RgbaImage> decode_dib(std::span<const std::byte> bytes) {
  ByteReader r(bytes);
  auto header_size = r.u32_le();
  auto width = r.u32_le();
  auto height = r.u32_le();
  auto planes = r.u16_le();
  auto bits = r.u16_le();
  auto compression = r.u32_le();
  (void)r.skip(12);
  auto used = r.u32_le();
  if (!header_size || !width || !height || !planes || !bits || !compression || !used)
    return std::nullopt;
  const int32_t w = static_cast<int32_t>(*width), h2 = static_cast<int32_t>(*height);
  if (*header_size < 40 || *compression != 0 || w <= 0 || h2 <= 0 || h2 % 2 != 0 ||
      static_cast<uint32_t>(w) > kMaxIconSide || static_cast<uint32_t>(h2 / 2) > kMaxIconSide) {
    return std::nullopt;
  }
  const uint32_t width_px = static_cast<uint32_t>(w), height_px = static_cast<uint32_t>(h2 / 2);
  const uint16_t bpp = *bits;
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32)
    return std::nullopt;
  uint64_t colours = 0;
  if (bpp <= 8)
    colours = *used != 0 ? std::min<uint64_t>(*used, 1u << bpp) : (1u << bpp);
  const uint64_t palette_at = *header_size;
  const uint64_t pixels_at = palette_at + colours * 4;
  const uint64_t stride = (uint64_t{width_px} * bpp + 31) / 32 * 4;
  const uint64_t mask_at = pixels_at + stride * height_px;
  const uint64_t mask_stride = (uint64_t{width_px} + 31) / 32 * 4;
  if (mask_at > bytes.size())
    return std::nullopt;
  const bool has_mask = mask_at + mask_stride * height_px <= bytes.size();

  RgbaImage out;
  out.width = width_px;
  out.height = height_px;
  out.rgba.assign(size_t{width_px} * height_px * 4, 0);
  bool any_alpha = false;
  for (uint32_t y = 0; y < height_px; ++y) {
    const uint64_t row = pixels_at + stride * (height_px - 1 - y);
    for (uint32_t x = 0; x < width_px; ++x) {
      uint8_t b = 0, g = 0, red = 0, a = 255;
      if (bpp >= 24) {
        const uint64_t at = row + uint64_t{x} * (bpp / 8);
        b = byte_at(bytes, at), g = byte_at(bytes, at + 1), red = byte_at(bytes, at + 2);
        if (bpp == 32) {
          a = byte_at(bytes, at + 3);
          any_alpha = any_alpha || a != 0;
        }
      } else {
        const uint64_t bit = uint64_t{x} * bpp;
        const uint8_t packed = byte_at(bytes, row + bit / 8);
        const unsigned shift = 8 - bpp - (bit % 8);
        const uint32_t index = (packed >> shift) & ((1u << bpp) - 1);
        if (index < colours) {
          const uint64_t at = palette_at + uint64_t{index} * 4;
          b = byte_at(bytes, at), g = byte_at(bytes, at + 1), red = byte_at(bytes, at + 2);
        }
      }
      uint8_t* px = &out.rgba[(size_t{y} * width_px + x) * 4];
      px[0] = red, px[1] = g, px[2] = b, px[3] = a;
    }
  }
  // Without alpha of its own the AND mask says what is transparent.
  if (!any_alpha) {
    for (uint32_t y = 0; y < height_px; ++y) {
      const uint64_t row = mask_at + mask_stride * (height_px - 1 - y);
      for (uint32_t x = 0; x < width_px; ++x) {
        const bool clear = has_mask && ((byte_at(bytes, row + x / 8) >> (7 - x % 8)) & 1) != 0;
        out.rgba[(size_t{y} * width_px + x) * 4 + 3] = clear ? 0 : 255;
      }
    }
  }
  return out;
}

}  // namespace

std::optional<RgbaImage> decode_icon_entry(std::span<const std::byte> bytes) {
  if (bytes.size() >= sizeof kPngSignature &&
      std::memcmp(bytes.data(), kPngSignature, sizeof kPngSignature) == 0) {
    auto picture = decode_png(bytes, kMaxIconSide);
    return picture ? std::optional(std::move(picture).value()) : std::nullopt;
  }
  return decode_dib(bytes);
}

RgbaImage scaled_square(const RgbaImage& picture, uint32_t size) {
  if (picture.width == size && picture.height == size)
    return picture;
  RgbaImage out;
  out.width = out.height = size;
  out.rgba.resize(size_t{size} * size * 4);
  for (uint32_t y = 0; y < size; ++y) {
    const uint32_t sy = static_cast<uint32_t>((uint64_t{y} * 2 + 1) * picture.height / (2 * size));
    for (uint32_t x = 0; x < size; ++x) {
      const uint32_t sx = static_cast<uint32_t>((uint64_t{x} * 2 + 1) * picture.width / (2 * size));
      std::memcpy(&out.rgba[(size_t{y} * size + x) * 4],
                  &picture.rgba[(size_t{sy} * picture.width + sx) * 4], 4);
    }
  }
  return out;
}

std::optional<RgbaImage> program_icon(const PeImage& image, int32_t index, uint32_t size) {
  const auto groups = image.resources(kResourceGroupIcon);
  std::optional<PeResource> group;
  if (index >= 0) {
    if (static_cast<size_t>(index) < groups.size())
      group = groups[static_cast<size_t>(index)];
  } else if (index > -65536) {
    for (const auto& g : groups) {
      if (g.id == static_cast<uint16_t>(-index))
        group = g;
    }
  }
  if (!group)
    return std::nullopt;
  auto directory_bytes = image.resource_bytes(*group);
  if (!directory_bytes)
    return std::nullopt;
  auto entries = read_directory(*directory_bytes, false);
  if (!entries)
    return std::nullopt;
  const auto& chosen = nearest(*entries, size);
  if (chosen.where > 0xffff)
    return std::nullopt;
  auto icon = image.resource(kResourceIcon, static_cast<uint16_t>(chosen.where));
  if (!icon)
    return std::nullopt;
  auto bytes = image.resource_bytes(*icon);
  if (!bytes)
    return std::nullopt;
  auto picture = decode_icon_entry(*bytes);
  if (!picture)
    return std::nullopt;
  return scaled_square(*picture, size);
}

std::optional<RgbaImage> ico_file_icon(std::span<const std::byte> file, uint32_t size) {
  auto entries = read_directory(file, true);
  if (!entries)
    return std::nullopt;
  const auto& chosen = nearest(*entries, size);
  if (chosen.where > file.size() || chosen.bytes > file.size() - chosen.where)
    return std::nullopt;
  auto picture = decode_icon_entry(file.subspan(chosen.where, chosen.bytes));
  if (!picture)
    return std::nullopt;
  return scaled_square(*picture, size);
}

RgbaImage hash_picture(std::string_view text, uint32_t size) {
  // FNV-1a, 64 bits: the colours of the frame and of the square inside it.
  uint64_t hash = 0xcbf29ce484222325ull;
  for (char c : text) {
    hash ^= static_cast<uint8_t>(c);
    hash *= 0x100000001b3ull;
  }
  RgbaImage out;
  out.width = out.height = size;
  out.rgba.resize(size_t{size} * size * 4);
  for (uint32_t y = 0; y < size; ++y) {
    for (uint32_t x = 0; x < size; ++x) {
      const bool inside =
          x >= size / 4 && x < size - size / 4 && y >= size / 4 && y < size - size / 4;
      const uint64_t colour = inside ? hash >> 24 : hash;
      uint8_t* px = &out.rgba[(size_t{y} * size + x) * 4];
      px[0] = static_cast<uint8_t>(colour), px[1] = static_cast<uint8_t>(colour >> 8);
      px[2] = static_cast<uint8_t>(colour >> 16), px[3] = 255;
    }
  }
  return out;
}

}  // namespace kestrovan::platform::sim
