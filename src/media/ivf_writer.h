// Writes encoded frames into an IVF file, the container aomdec and vpxdec read: a 32-byte file
// header ("DKIF", version 0, header size, fourcc, width, height, time base rate and scale, frame
// count), then per frame a 12-byte header (size, 64-bit timestamp, little-endian) and its bytes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string_view>

namespace kestrovan::media {

class IvfWriter {
 public:
  // Timestamps count in units of scale / rate seconds (30 / 1: frames at 30 per second).
  // Throws Error "writing {path}: {reason}".
  IvfWriter(const std::filesystem::path& path,
            std::string_view fourcc,
            uint32_t width,
            uint32_t height,
            uint32_t rate = 30,
            uint32_t scale = 1);
  IvfWriter(const IvfWriter&) = delete;
  IvfWriter& operator=(const IvfWriter&) = delete;
  ~IvfWriter();

  // A frame at the next timestamp (one more than the last), or at `pts`. Throws Error.
  void write(std::span<const uint8_t> frame);
  void write(std::span<const uint8_t> frame, uint64_t pts);
  // Puts the frame count into the header and closes the file. Throws Error.
  void close();

 private:
  void put(const void* data, size_t size);

  std::filesystem::path path_;
  std::FILE* file_ = nullptr;
  uint32_t frames_ = 0;
  uint64_t next_pts_ = 0;
};

}  // namespace kestrovan::media
