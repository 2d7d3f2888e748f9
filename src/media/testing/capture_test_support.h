// Shared by the capture tests: reading a texture back, a device that counts its region copies,
// and counting log lines.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/testing/audio_test_support.h"
#include "platform/capture.h"
#include "platform/image.h"

namespace kestrovan::media::capture_testing {

// A texture's picture, packed, through a staging texture as a program reads it.
inline platform::Image read_back(platform::CaptureDevice& device, const platform::Texture& t) {
  const platform::TextureDesc d = t.desc();
  auto staging = device.create_texture({d.width, d.height, platform::TextureUsage::Staging, true});
  EXPECT_TRUE(staging.ok());
  device.copy_resource(**staging, t);
  auto rows = device.map(**staging);
  EXPECT_TRUE(rows.ok());
  platform::Image out = platform::Image::blank(d.width, d.height);
  for (uint32_t y = 0; y < d.height; ++y)
    std::memcpy(out.pixel(0, y), rows->data + size_t{y} * rows->row_pitch, size_t{d.width} * 4);
  device.unmap(**staging);
  return out;
}

// Packed BGRA pixels as an image.
inline platform::Image as_image(const std::vector<uint8_t>& pixels, uint32_t w, uint32_t h) {
  platform::Image out = platform::Image::blank(w, h);
  out.bytes = pixels;
  return out;
}

// A device that passes every call on and counts the region copies.
class CountingDevice final : public platform::CaptureDevice {
 public:
  explicit CountingDevice(std::unique_ptr<platform::CaptureDevice> inner)
      : inner_(std::move(inner)) {}
  int region_copies = 0;

  platform::Outcome<std::unique_ptr<platform::Texture>> create_texture(
      const platform::TextureDesc& desc) override {
    return inner_->create_texture(desc);
  }
  void copy_resource(platform::Texture& d, const platform::Texture& s) override {
    inner_->copy_resource(d, s);
  }
  void copy_region(platform::Texture& d,
                   uint32_t x,
                   uint32_t y,
                   const platform::Texture& s,
                   const platform::Box& box) override {
    ++region_copies;
    inner_->copy_region(d, x, y, s, box);
  }
  platform::Outcome<platform::MappedRows> map(platform::Texture& t) override {
    return inner_->map(t);
  }
  void unmap(platform::Texture& t) override { inner_->unmap(t); }
  platform::Outcome<std::unique_ptr<platform::Duplication>> duplicate_output(
      uint32_t output) override {
    return inner_->duplicate_output(output);
  }
  platform::Outcome<std::unique_ptr<platform::WindowCaptureSession>> start_window_capture(
      const platform::CaptureItem& item,
      platform::WindowCaptureOptions options) override {
    return inner_->start_window_capture(item, options);
  }

 private:
  std::unique_ptr<platform::CaptureDevice> inner_;
};

// A window content of one colour, "RRGGBB".
inline nlohmann::json solid(const char* rgb) {
  return {{"kind", "solid"}, {"rgb", rgb}};
}

// The BGRA pixel at (x, y) of a packed picture, as 0xAARRGGBB.
inline uint32_t pixel_at(const std::vector<uint8_t>& pixels, uint32_t width, int64_t x, int64_t y) {
  const uint8_t* p = pixels.data() + (y * width + x) * 4;
  return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

// How often `text` occurs in `all`, and in what was logged.
inline size_t count_of(const std::string& all, std::string_view text) {
  size_t n = 0;
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
    ++n;
  return n;
}
inline size_t count_of(const RecordedLog& log, std::string_view text) {
  return count_of(log.all(), text);
}

}  // namespace kestrovan::media::capture_testing
