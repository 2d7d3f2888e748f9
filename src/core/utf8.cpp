#include "core/utf8.h"

#include "base/utf8.h"

namespace kestrovan::core {

bool is_valid_utf8(std::string_view text) {
  return kestrovan::is_valid_utf8(text);
}

std::string_view trim_white_space(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    auto d = decode_utf8(text, start);
    if (!d || !is_white_space(d->code))
      break;
    start += d->length;
  }
  size_t end = start;
  for (size_t pos = start; pos < text.size();) {
    auto d = decode_utf8(text, pos);
    size_t length = d ? d->length : 1;
    if (!d || !is_white_space(d->code))
      end = pos + length;
    pos += length;
  }
  return text.substr(start, end - start);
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

}  // namespace kestrovan::core
