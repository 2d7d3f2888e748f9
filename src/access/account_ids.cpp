#include "access/account_ids.h"

#include <openssl/sha.h>

#include "base/ascii.h"
#include "base/utf8.h"

namespace kestrovan::access {

namespace {

constexpr std::string_view kNotAnId = "(not an ID)";
constexpr size_t kIdMaxChars = 254;

bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '%' ||
         c == '+' || c == '-' || c == '.' || c == '@' || c == '_';
}

// The text without White_Space at either end; invalid UTF-8 stops the trimming where it stands.
std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const auto first = decode_utf8(text, 0);
    if (!first || !is_white_space(first->code))
      break;
    text.remove_prefix(first->length);
  }
  while (!text.empty()) {
    // The last code point starts at the last byte that is not a continuation byte.
    size_t start = text.size() - 1;
    while (start > 0 && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80)
      --start;
    const auto last = decode_utf8(text, start);
    if (!last || start + last->length != text.size() || !is_white_space(last->code))
      break;
    text.remove_suffix(last->length);
  }
  return text;
}

}  // namespace

std::string safe_id(std::string_view text) {
  if (text.empty() || text.size() > kIdMaxChars)
    return std::string(kNotAnId);
  for (char c : text) {
    if (!id_char(c))
      return std::string(kNotAnId);
  }
  return std::string(text);
}

std::string normalize_id(std::string_view text) {
  const std::string_view id = trim_white_space(text);
  if (id.find('@') != std::string_view::npos)
    return safe_id(ascii_lower(id));
  return safe_id(id);
}

std::string digest_hex(std::string_view bytes) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), digest);
  return lower_hex(digest);
}

std::string digest_hex16(std::string_view bytes) {
  return digest_hex(bytes).substr(0, 16);
}

}  // namespace kestrovan::access
