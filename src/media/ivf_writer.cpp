#include "media/ivf_writer.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "base/check.h"
#include "base/error.h"

namespace kestrovan::media {
namespace {

void le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i)
    out.push_back(static_cast<char>(v >> (8 * i)));
}

}  // namespace

IvfWriter::IvfWriter(const std::filesystem::path& path,
                     std::string_view fourcc,
                     uint32_t width,
                     uint32_t height,
                     uint32_t rate,
                     uint32_t scale)
    : path_(path) {
  CHECK(fourcc.size() == 4);
  file_ = std::fopen(path.c_str(), "wb");
  if (!file_)
    throw Error::format("writing {}: {}", path.string(), std::strerror(errno));
  std::string header = "DKIF";
  le(header, 0, 2);   // version
  le(header, 32, 2);  // header size
  header.append(fourcc);
  le(header, width, 2);
  le(header, height, 2);
  le(header, rate, 4);
  le(header, scale, 4);
  le(header, 0, 4);  // frame count, filled in by close()
  le(header, 0, 4);  // unused
  put(header.data(), header.size());
}

IvfWriter::~IvfWriter() {
  if (file_)
    std::fclose(file_);
}

void IvfWriter::write(std::span<const uint8_t> frame) {
  write(frame, next_pts_);
}

void IvfWriter::write(std::span<const uint8_t> frame, uint64_t pts) {
  CHECK(file_);
  std::string header;
  le(header, frame.size(), 4);
  le(header, pts, 8);
  put(header.data(), header.size());
  put(frame.data(), frame.size());
  ++frames_;
  next_pts_ = pts + 1;
}

void IvfWriter::close() {
  if (!file_)
    return;
  std::string count;
  le(count, frames_, 4);
  const bool ok = std::fseek(file_, 24, SEEK_SET) == 0 &&
                  std::fwrite(count.data(), 1, count.size(), file_) == count.size();
  const int err = errno;
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  if (!ok || !closed)
    throw Error::format("writing {}: {}", path_.string(), std::strerror(ok ? errno : err));
}

void IvfWriter::put(const void* data, size_t size) {
  if (size && std::fwrite(data, 1, size, file_) != size)
    throw Error::format("writing {}: {}", path_.string(), std::strerror(errno));
}

}  // namespace kestrovan::media
