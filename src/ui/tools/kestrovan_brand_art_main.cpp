// Draws the brand mark at the eight icon sides into <folder>/brand-<side>.png: a blue rounded
// square, on it a white monitor outline and, over the monitor's lower right corner, a white
// phone with a blue bar near its bottom. Each pixel takes 8 x 8 samples.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "media/png.h"

namespace {

constexpr uint32_t kSides[] = {16, 20, 24, 32, 40, 48, 64, 256};

struct Box {
  double x0, y0, x1, y1, radius;  // in parts of the side
};

bool inside(const Box& b, double x, double y) {
  if (x < b.x0 || x >= b.x1 || y < b.y0 || y >= b.y1)
    return false;
  const double cx = std::clamp(x, b.x0 + b.radius, b.x1 - b.radius);
  const double cy = std::clamp(y, b.y0 + b.radius, b.y1 - b.radius);
  return std::hypot(x - cx, y - cy) <= b.radius;
}

constexpr Box kTile{0.0, 0.0, 1.0, 1.0, 0.22};
constexpr double kStroke = 0.06;
constexpr Box kMonitor{0.20, 0.21, 0.71, 0.67, 0.05};
constexpr Box kMonitorHole{0.20 + kStroke, 0.21 + kStroke, 0.71 - kStroke, 0.67 - kStroke, 0.01};
constexpr double kGap = 0.03;  // blue kept around the phone where it lies over the monitor
constexpr Box kPhone{0.52, 0.48, 0.77, 0.77, 0.035};
constexpr Box kPhoneGap{0.52 - kGap, 0.48 - kGap, 0.77 + kGap, 0.77 + kGap, 0.035 + kGap};
constexpr Box kPhoneBar{0.59, 0.70, 0.71, 0.72, 0.0};

enum class Paint { None, Blue, White };

Paint paint_at(double x, double y) {
  if (!inside(kTile, x, y))
    return Paint::None;
  if (inside(kPhone, x, y))
    return inside(kPhoneBar, x, y) ? Paint::Blue : Paint::White;
  if (inside(kPhoneGap, x, y))
    return Paint::Blue;
  if (inside(kMonitor, x, y) && !inside(kMonitorHole, x, y))
    return Paint::White;
  return Paint::Blue;
}

kestrovan::platform::RgbaImage draw(uint32_t side) {
  kestrovan::platform::RgbaImage picture{side, side, std::vector<uint8_t>(size_t{side} * side * 4)};
  constexpr int kSamples = 8;
  for (uint32_t row = 0; row < side; ++row) {
    for (uint32_t col = 0; col < side; ++col) {
      int white = 0;
      int blue = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const double x = (col + (sx + 0.5) / kSamples) / side;
          const double y = (row + (sy + 0.5) / kSamples) / side;
          switch (paint_at(x, y)) {
            case Paint::White:
              ++white;
              break;
            case Paint::Blue:
              ++blue;
              break;
            case Paint::None:
              break;
          }
        }
      }
      const int covered = white + blue;
      if (covered == 0)
        continue;
      uint8_t* p = &picture.rgba[(size_t{row} * side + col) * 4];
      p[0] = static_cast<uint8_t>((white * 255 + blue * 29 + covered / 2) / covered);
      p[1] = static_cast<uint8_t>((white * 255 + blue * 78 + covered / 2) / covered);
      p[2] = static_cast<uint8_t>((white * 255 + blue * 216 + covered / 2) / covered);
      p[3] =
          static_cast<uint8_t>((covered * 255 + kSamples * kSamples / 2) / (kSamples * kSamples));
    }
  }
  return picture;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kestrovan-brand-art <folder>\n");
    return 2;
  }
  for (uint32_t side : kSides) {
    auto png = kestrovan::media::rgba_to_png(draw(side));
    const auto path = std::filesystem::path(argv[1]) / ("brand-" + std::to_string(side) + ".png");
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!png || !out.write(reinterpret_cast<const char*>(png->data()),
                           static_cast<std::streamsize>(png->size()))) {
      std::fprintf(stderr, "kestrovan-brand-art: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
