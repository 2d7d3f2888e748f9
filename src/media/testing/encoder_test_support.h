// Helpers for the encoder tests: a moving test picture, an IVF writer, running a reference
// decoder on what the encoders made, and PSNR.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "base/check.h"
#include "base/error.h"
#include "base/log.h"
#include "media/color.h"
#include "media/ivf_writer.h"
#include "media/pipeline.h"

namespace kestrovan::media::testing_support {

// The joined message of the Error `f` throws; empty when it throws none.
std::string error_of(auto&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.joined();
  }
  return "";
}

// A picture with a gradient, stripes and a square that moves with `t`: screen-like content.
inline CapturedFrame moving_picture(uint32_t w, uint32_t h, uint32_t t) {
  CapturedFrame f;
  f.width = w, f.height = h;
  f.pixels.resize(size_t{w} * h * 4);
  const uint32_t sx = (t * 7) % (w > 40 ? w - 40 : 1), sy = (t * 3) % (h > 40 ? h - 40 : 1);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &f.pixels[4 * (size_t{y} * w + x)];
      const bool square = x >= sx && x < sx + 40 && y >= sy && y < sy + 40;
      const bool stripe = ((x / 8) % 2) == 0 && y < h / 4;
      p[0] = static_cast<uint8_t>(square ? 30 : (x * 255 / w));
      p[1] = static_cast<uint8_t>(square ? 220 : (y * 255 / h));
      p[2] = static_cast<uint8_t>(stripe ? 250 : (square ? 40 : 128));
      p[3] = 255;
    }
  }
  return f;
}

using media::IvfWriter;

// A fresh folder for one test's files, removed with what it holds when it goes (also when an
// assertion ends the test early).
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = ::testing::TempDir() + "kestrovan-media-XXXXXX";
    CHECK(mkdtemp(pattern.data()) != nullptr);
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }
  std::string string() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

inline TempFolder temp_folder() {
  return TempFolder();
}

inline bool have_program(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs `command`, output to `log`; true on exit status 0.
inline bool run(const std::string& command, const std::filesystem::path& log) {
  const int status = std::system((command + " >" + log.string() + " 2>&1").c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline std::vector<uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline double psnr(const uint8_t* a, const uint8_t* b, size_t n) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    sum += d * d;
  }
  if (sum == 0)
    return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(n)));
}

// Planar YUV of a picture, packed planes, as a raw decoder output would hold it.
inline std::vector<uint8_t> planar(const CapturedFrame& f,
                                   unsigned shift,
                                   ColorPath path = ColorPath::Auto) {
  const size_t cw = (f.width + shift) >> shift, ch = (f.height + shift) >> shift;
  std::vector<uint8_t> out(size_t{f.width} * f.height + 2 * cw * ch);
  std::span<uint8_t> all(out);
  const auto y = all.first(size_t{f.width} * f.height);
  const auto u = all.subspan(y.size(), cw * ch);
  const auto v = all.subspan(y.size() + cw * ch, cw * ch);
  CHECK(
      bgra_to_yuv_planar(f.pixels, f.width, f.height, {y, f.width}, {u, cw}, {v, cw}, shift, path)
          .ok());
  return out;
}

}  // namespace kestrovan::media::testing_support
