#include "core/utf8.h"

#include <cstdint>
#include <optional>

namespace kestrovan::core {
namespace {

struct Decoded {
  char32_t code;
  size_t length;
};

// Decodes the code point at `pos`; nullopt for a malformed sequence.
std::optional<Decoded> decode(std::string_view text, size_t pos) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[pos + i]); };
  const uint8_t lead = byte(0);
  if (lead < 0x80)
    return Decoded{lead, 1};
  size_t length;
  char32_t code;
  char32_t min;
  if ((lead & 0xe0) == 0xc0) {
    length = 2, code = lead & 0x1f, min = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3, code = lead & 0x0f, min = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4, code = lead & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (pos + length > text.size())
    return std::nullopt;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80)
      return std::nullopt;
    code = (code << 6) | (byte(i) & 0x3f);
  }
  if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
    return std::nullopt;
  return Decoded{code, length};
}

bool is_white_space(char32_t c) {
  if ((c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680)
    return true;
  if (c >= 0x2000 && c <= 0x200a)
    return true;
  return c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    auto d = decode(text, pos);
    if (!d)
      return false;
    pos += d->length;
  }
  return true;
}

std::string_view trim_white_space(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    auto d = decode(text, start);
    if (!d || !is_white_space(d->code))
      break;
    start += d->length;
  }
  size_t end = start;
  for (size_t pos = start; pos < text.size();) {
    auto d = decode(text, pos);
    size_t length = d ? d->length : 1;
    if (!d || !is_white_space(d->code))
      end = pos + length;
    pos += length;
  }
  return text.substr(start, end - start);
}

}  // namespace kestrovan::core
