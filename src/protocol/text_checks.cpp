#include "protocol/text_checks.h"

#include "base/path_text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace kestrovan::protocol {

namespace {

// The code point starting at byte `i`, advancing `i`; a negative value for bytes that are not
// UTF-8.
UChar32 next_code_point(std::string_view s, size_t& i) {
  int32_t at = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), at, static_cast<int32_t>(s.size()), c);
  i = static_cast<size_t>(at);
  return c;
}

// The code point ending just before byte `end`, moving `end` back.
UChar32 previous_code_point(std::string_view s, size_t& end) {
  int32_t at = static_cast<int32_t>(end);
  UChar32 c;
  U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, at, c);
  end = static_cast<size_t>(at);
  return c;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t next = begin;
    UChar32 c = next_code_point(text, next);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t prev = end;
    UChar32 c = previous_code_point(text, prev);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return text.substr(begin, end - begin);
}

bool plain_text_within(std::string_view text, size_t max_chars, bool slashes_allowed) {
  if (text.size() / 4 > max_chars) return false;  // a character takes at most 4 bytes
  if (trim_white_space(text).empty()) return false;
  size_t chars = 0;
  for (size_t i = 0; i < text.size();) {
    UChar32 c = next_code_point(text, i);
    if (c < 0) return false;
    if (++chars > max_chars) return false;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    if (!slashes_allowed && (c == '\\' || c == '/')) return false;
  }
  return true;
}

std::string to_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string path_file_name_cut(std::string_view path) {
  std::string_view name = file_name_of(path);
  name = trim_white_space(name);
  while (!name.empty() && name.front() == '"') name.remove_prefix(1);
  while (!name.empty() && name.back() == '"') name.remove_suffix(1);
  return to_lower(name);
}

}  // namespace kestrovan::protocol
