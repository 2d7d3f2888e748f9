#include "base/utf8.h"

#include <cstdint>
#include <vector>

namespace kestrovan {

std::optional<Utf8CodePoint> decode_utf8(std::string_view text, size_t pos) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[pos + i]); };
  const uint8_t lead = byte(0);
  if (lead < 0x80)
    return Utf8CodePoint{lead, 1};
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
  return Utf8CodePoint{code, length};
}

bool is_valid_utf8(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    auto d = decode_utf8(text, pos);
    if (!d)
      return false;
    pos += d->length;
  }
  return true;
}

size_t count_code_points(std::string_view text) {
  size_t count = 0;
  for (char c : text)
    if ((static_cast<uint8_t>(c) & 0xc0) != 0x80)
      ++count;
  return count;
}

void append_utf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

std::optional<std::string> utf16le_to_utf8(std::span<const std::byte> units) {
  std::string out;
  const size_t count = units.size() / 2;
  const auto unit = [&](size_t i) {
    return static_cast<char16_t>(static_cast<uint8_t>(units[2 * i]) |
                                 (static_cast<uint8_t>(units[2 * i + 1]) << 8));
  };
  for (size_t i = 0; i < count; ++i) {
    const char16_t u = unit(i);
    if (u >= 0xd800 && u <= 0xdbff) {
      if (i + 1 >= count)
        return std::nullopt;
      const char16_t low = unit(i + 1);
      if (low < 0xdc00 || low > 0xdfff)
        return std::nullopt;
      append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xd800) << 10) + (low - 0xdc00));
      ++i;
    } else if (u >= 0xdc00 && u <= 0xdfff) {
      return std::nullopt;
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

std::vector<std::byte> utf8_to_utf16le(std::string_view text) {
  std::vector<std::byte> out;
  out.reserve(text.size() * 2);
  const auto put = [&](char16_t u) {
    out.push_back(static_cast<std::byte>(u & 0xff));
    out.push_back(static_cast<std::byte>(u >> 8));
  };
  for (size_t pos = 0; pos < text.size();) {
    char32_t code = 0xfffd;
    size_t length = 1;
    if (auto d = decode_utf8(text, pos)) {
      code = d->code;
      length = d->length;
    }
    if (code >= 0x10000) {
      put(static_cast<char16_t>(0xd800 + ((code - 0x10000) >> 10)));
      put(static_cast<char16_t>(0xdc00 + ((code - 0x10000) & 0x3ff)));
    } else {
      put(static_cast<char16_t>(code));
    }
    pos += length;
  }
  return out;
}

std::u16string utf8_to_utf16(std::string_view text) {
  const auto bytes = utf8_to_utf16le(text);
  std::u16string out(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                   (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  }
  return out;
}

std::string utf16_to_utf8_lossy(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u >= 0xd800 && u <= 0xdbff && i + 1 < units.size() && units[i + 1] >= 0xdc00 &&
        units[i + 1] <= 0xdfff) {
      append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xd800) << 10) +
                           (units[i + 1] - 0xdc00));
      ++i;
    } else if (u >= 0xd800 && u <= 0xdfff) {
      append_utf8(out, 0xfffd);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

bool is_white_space(char32_t c) {
  if ((c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680)
    return true;
  if (c >= 0x2000 && c <= 0x200a)
    return true;
  return c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  size_t start = std::string_view::npos;
  auto white_at = [&](size_t pos, size_t& len) -> bool {
    auto b = static_cast<uint8_t>(text[pos]);
    len = 1;
    if (b == ' ' || (b >= 0x09 && b <= 0x0D))
      return true;
    if (b < 0x80)
      return false;
    // Only a well-formed sequence can be a space: a malformed one (a bad continuation byte, an
    // overlong form) stays part of its field.
    const auto cp = decode_utf8(text, pos);
    if (!cp || !is_white_space(cp->code))
      return false;
    len = cp->length;
    return true;
  };
  while (i < text.size()) {
    size_t len = 1;
    if (white_at(i, len)) {
      if (start != std::string_view::npos)
        out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos)
    out.push_back(text.substr(start));
  return out;
}

size_t utf16_length(std::string_view text) {
  size_t units = 0;
  for (size_t i = 0; i < text.size();) {
    const auto cp = decode_utf8(text, i);
    units += cp && cp->code >= 0x10000 ? 2 : 1;
    i += cp ? cp->length : 1;
  }
  return units;
}

std::string cut_to_utf16_units(std::string_view text, size_t max_units) {
  std::string out;
  size_t units = 0;
  for (size_t i = 0; i < text.size();) {
    const auto cp = decode_utf8(text, i);
    const char32_t code = cp ? cp->code : U'\uFFFD';
    const size_t need = code >= 0x10000 ? 2 : 1;
    if (units + need > max_units) {
      if (units < max_units)
        append_utf8(out, U'\uFFFD');
      break;
    }
    append_utf8(out, code);
    units += need;
    i += cp ? cp->length : 1;
  }
  return out;
}

}  // namespace kestrovan
