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

}  // namespace kestrovan::core
