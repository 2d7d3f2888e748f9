#include "ui/brand.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "media/png.h"

namespace kestrovan::ui {

// The built-in pictures, from the PNG files beside this file (made at build time).
std::span<const uint8_t> brand_png_data(size_t index);

namespace {

// Red, green and blue of the fill, each indexed by the light code.
constexpr std::array<std::array<uint32_t, 4>, 3> kLightFill = {{
    {34, 250, 239, 239},
    {197, 204, 68, 68},
    {94, 21, 68, 68},
}};
constexpr uint32_t kLightOutline = 26;

struct PointPair {
  float x;
  float y;
};

// The signed distance of the sample to the edge of the light's shape, positive inside.
float light_distance(uint8_t code, float x, float y, float h) {
  switch (code) {
    case 0:
      return 0.5f * h - std::hypot(x - 0.5f * h, y - 0.5f * h);
    case 1: {
      const PointPair corners[3] = {{0.5f * h, 0.02f * h}, {h, 0.96f * h}, {0.0f, 0.96f * h}};
      float d = INFINITY;
      for (int e = 0; e < 3; ++e) {
        const auto a = corners[e];
        const auto b = corners[(e + 1) % 3];
        const auto c = corners[(e + 2) % 3];
        const float nx = b.y - a.y;
        const float ny = a.x - b.x;
        const float length = std::hypot(nx, ny);
        float side = ((x - a.x) * nx + (y - a.y) * ny) / length;
        // Positive on the side of the opposite corner.
        if ((c.x - a.x) * nx + (c.y - a.y) * ny < 0)
          side = -side;
        d = std::min(d, side);
      }
      return d;
    }
    case 2:
      return std::min({x - 0.06f * h, 0.94f * h - x, y - 0.06f * h, 0.94f * h - y});
    default:
      return std::min({0.19f * h - std::min(std::fabs(x - y), std::fabs(x + y - h)) * 0.70710677f,
                       x - 0.02f * h, 0.98f * h - x, y - 0.02f * h, 0.98f * h - y});
  }
}

}  // namespace

std::span<const uint8_t> brand_png(uint32_t side) {
  for (size_t i = 0; i < std::size(kBrandSides); ++i) {
    if (kBrandSides[i] == side)
      return brand_png_data(i);
  }
  return {};
}

std::vector<uint8_t> draw_status_light(uint32_t size, uint8_t code) {
  std::vector<uint8_t> out(size_t{size} * size * 4, 0);
  if (code > 3)
    return out;
  const auto h = static_cast<float>(size);
  const float t = std::max(h / 9.0f, 1.0f);
  static constexpr float kOffsets[] = {0.125f, 0.375f, 0.625f, 0.875f};
  for (uint32_t r = 0; r < size; ++r) {
    for (uint32_t c = 0; c < size; ++c) {
      uint32_t fill = 0;
      uint32_t outline = 0;
      for (float dy : kOffsets) {
        for (float dx : kOffsets) {
          const float d =
              light_distance(code, static_cast<float>(c) + dx, static_cast<float>(r) + dy, h);
          if (d >= t)
            ++fill;
          else if (d >= 0.0f)
            ++outline;
        }
      }
      if (fill + outline == 0)
        continue;
      uint8_t* p = &out[(size_t{r} * size + c) * 4];
      for (int k = 0; k < 3; ++k)
        p[k] = static_cast<uint8_t>(
            (fill * kLightFill[static_cast<size_t>(k)][code] + kLightOutline * outline) /
            (fill + outline));
      p[3] = static_cast<uint8_t>((255 * (fill + outline)) / 16);
    }
  }
  return out;
}

std::optional<RgbaImage> brand_icon_with_light(uint32_t size, uint8_t code) {
  if (size == 0)
    return std::nullopt;
  uint32_t side = kBrandSides[std::size(kBrandSides) - 1];
  for (uint32_t candidate : kBrandSides) {
    if (size < candidate + 1) {
      side = candidate;
      break;
    }
  }
  auto source = media::decode_png_rgba(brand_png(side));
  if (!source)
    return std::nullopt;
  RgbaImage icon;
  if (source->width == size && source->height == size) {
    icon = std::move(*source);
  } else {
    const uint64_t w = source->width;
    const uint64_t h = source->height;
    icon = RgbaImage{size, size, std::vector<uint8_t>(size_t{size} * size * 4, 0)};
    for (uint64_t y = 0; y < size; ++y) {
      for (uint64_t x = 0; x < size; ++x) {
        uint64_t sum_alpha = 0;
        uint64_t sum[3] = {0, 0, 0};
        for (uint64_t l : {1, 3, 5, 7}) {
          const uint64_t sy = std::min(h - 1, ((8 * y + l) * h) / (8 * uint64_t{size}));
          for (uint64_t k : {1, 3, 5, 7}) {
            const uint64_t sx = std::min(w - 1, ((8 * x + k) * w) / (8 * uint64_t{size}));
            const uint8_t* p = &source->rgba[(sy * w + sx) * 4];
            sum_alpha += p[3];
            for (int ch = 0; ch < 3; ++ch)
              sum[ch] += uint64_t{p[3]} * p[ch];
          }
        }
        if (sum_alpha == 0)
          continue;
        uint8_t* out = &icon.rgba[(y * size + x) * 4];
        for (int ch = 0; ch < 3; ++ch)
          out[ch] = static_cast<uint8_t>(sum[ch] / sum_alpha);
        out[3] = static_cast<uint8_t>(sum_alpha / 16);
      }
    }
  }
  const auto light_size = static_cast<uint32_t>((uint64_t{9} * size + 15) / 16);
  const auto light = draw_status_light(light_size, code);
  const uint32_t origin = size - light_size;
  for (uint32_t r = 0; r < light_size; ++r) {
    for (uint32_t c = 0; c < light_size; ++c) {
      const uint8_t* l = &light[(size_t{r} * light_size + c) * 4];
      const uint32_t a = l[3];
      if (a == 0)
        continue;
      uint8_t* p = &icon.rgba[((size_t{origin} + r) * size + origin + c) * 4];
      const uint32_t m = (255 - a) * p[3];
      const uint32_t o = 255 * a + m;
      for (int ch = 0; ch < 3; ++ch)
        p[ch] = static_cast<uint8_t>((255 * a * l[ch] + m * p[ch]) / o);
      p[3] = static_cast<uint8_t>(o / 255);
    }
  }
  return icon;
}

ProgramIcon load_program_icon(uint32_t size) {
  uint32_t side = kBrandSides[std::size(kBrandSides) - 1];
  for (uint32_t candidate : kBrandSides) {
    if (size <= candidate) {
      side = candidate;
      break;
    }
  }
  return {brand_png(side), std::max<uint32_t>(size, 16)};
}

}  // namespace kestrovan::ui
