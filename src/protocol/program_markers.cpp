#include "protocol/program_markers.h"

#include <cstring>
#include <string.h>

#include "base/utf8.h"
#include "protocol/versions.h"

namespace kestrovan::protocol {

namespace {

uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Where the security entry of the data directory (PE/COFF "Certificate Table") lies, when the
// file is a PE image whose one-entry certificate table ends the file.
std::optional<size_t> certificate_size_field(const std::vector<uint8_t>& f) {
  if (f.size() < 64 || f[0] != 'M' || f[1] != 'Z') return std::nullopt;
  size_t p = le32(&f[60]);
  if (p > f.size() || f.size() - p < 26) return std::nullopt;
  if (f[p] != 'P' || f[p + 1] != 'E' || f[p + 2] != 0 || f[p + 3] != 0) return std::nullopt;
  uint16_t magic = static_cast<uint16_t>(f[p + 24] | (f[p + 25] << 8));
  size_t offset_at;
  if (magic == 0x10B) {  // PE32: data directory entry 4 at optional header + 128
    offset_at = p + 152;
  } else if (magic == 0x20B) {  // PE32+: at optional header + 144
    offset_at = p + 168;
  } else {
    return std::nullopt;
  }
  if (f.size() < offset_at + 8) return std::nullopt;
  uint64_t table = le32(&f[offset_at]);
  uint64_t size = le32(&f[offset_at + 4]);
  if (size == 0 || f.size() < table + 4 || table + size != f.size()) return std::nullopt;
  if (le32(&f[table]) != size) return std::nullopt;
  return offset_at + 4;
}

}  // namespace

const char kOwnVersionMarker[] = "KESTROVAN-VERSION=" KESTROVAN_VERSION_TEXT;

std::string_view program_version() {
  return std::string_view(kOwnVersionMarker).substr(kVersionTag.size());
}

std::optional<std::string> find_version_marker(std::span<const uint8_t> file) {
  const uint8_t* base = file.data();
  size_t pos = 0;
  while (pos + kVersionTag.size() <= file.size()) {
    const void* hit = memmem(base + pos, file.size() - pos, kVersionTag.data(), kVersionTag.size());
    if (!hit) return std::nullopt;
    size_t at = static_cast<size_t>(static_cast<const uint8_t*>(hit) - base);
    size_t text_start = at + kVersionTag.size();
    size_t window = std::min<size_t>(65, file.size() - text_start);
    const void* nul = std::memchr(base + text_start, 0, window);
    if (nul) {
      std::string_view text(reinterpret_cast<const char*>(base + text_start),
                            static_cast<size_t>(static_cast<const uint8_t*>(nul) -
                                                (base + text_start)));
      if (is_valid_utf8(text) && parse_version(text)) return std::string(text);
    }
    pos = at + 1;
  }
  return std::nullopt;
}

std::optional<std::string> read_server_url_trailer(std::span<const uint8_t> tail) {
  if (tail.size() < 12) return std::nullopt;
  if (std::memcmp(tail.data() + tail.size() - 8, kTrailerMagic.data(), 8) != 0) {
    return std::nullopt;
  }
  uint32_t length = le32(tail.data() + tail.size() - 12);
  if (length < 1 || length > kTrailerMaxUrl || length > tail.size() - 12) return std::nullopt;
  std::string_view url(reinterpret_cast<const char*>(tail.data() + tail.size() - 12 - length),
                       length);
  if (!is_valid_utf8(url) || !(url.starts_with("https://") || url.starts_with("http://"))) {
    return std::nullopt;
  }
  return std::string(url);
}

Result<void, std::string> server_url_trailer(std::vector<uint8_t>& file, std::string_view url) {
  if (url.size() > kTrailerMaxUrl) return Err<std::string>{std::string("server URL too long")};
  std::vector<uint8_t> trailer(url.begin(), url.end());
  uint8_t len[4];
  put_le32(len, static_cast<uint32_t>(url.size()));
  trailer.insert(trailer.end(), len, len + 4);
  trailer.insert(trailer.end(), kTrailerMagic.begin(), kTrailerMagic.end());
  if (auto size_at = certificate_size_field(file)) {
    uint32_t size = le32(&file[*size_at]);
    size_t table = le32(&file[*size_at - 4]);
    size_t padding = (8 - (size + trailer.size()) % 8) % 8;
    uint32_t grown = static_cast<uint32_t>(size + padding + trailer.size());
    file.insert(file.end(), padding, 0);
    file.insert(file.end(), trailer.begin(), trailer.end());
    put_le32(&file[*size_at], grown);
    put_le32(&file[table], grown);
    return Ok{};
  }
  file.insert(file.end(), trailer.begin(), trailer.end());
  return Ok{};
}

}  // namespace kestrovan::protocol
