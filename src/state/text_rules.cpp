#include "state/text_rules.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace kestrovan::state {
namespace {

// The offset after the leading White_Space characters, or of the end.
size_t skip_leading(std::string_view text) {
  int32_t i = 0;
  const int32_t length = static_cast<int32_t>(text.size());
  while (i < length) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(text.data(), i, length, c);
    if (c < 0 || !u_isUWhiteSpace(c))
      return static_cast<size_t>(start);
  }
  return text.size();
}

}  // namespace

bool is_blank(std::string_view text) {
  return skip_leading(text) == text.size();
}

std::string_view trim_white_space(std::string_view text) {
  text.remove_prefix(skip_leading(text));
  int32_t end = static_cast<int32_t>(text.size());
  while (end > 0) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(text.data(), 0, i, c);
    if (c < 0 || !u_isUWhiteSpace(c))
      break;
    end = i;
  }
  return text.substr(0, static_cast<size_t>(end));
}

std::string lower_case(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace kestrovan::state

namespace kestrovan::state {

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
