#include "state/text_rules.h"

#include <unicode/utf8.h>

#include "protocol/text_checks.h"

namespace kestrovan::state {

// The wire records and the files users write follow the same White_Space and lower-case rules.

bool is_blank(std::string_view text) {
  return protocol::trim_white_space(text).empty();
}

std::string_view trim_white_space(std::string_view text) {
  return protocol::trim_white_space(text);
}

std::string lower_case(std::string_view text) {
  return protocol::to_lower(text);
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  int32_t i = 0;
  const int32_t length = static_cast<int32_t>(bytes.size());
  while (i < length) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes.data(), i, length, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.data() + start, static_cast<size_t>(i - start));
    }
  }
  return out;
}

}  // namespace kestrovan::state
