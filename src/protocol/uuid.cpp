#include "protocol/uuid.h"

#include <fmt/format.h>

namespace kestrovan::protocol {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool fail(std::string* why, std::string text) {
  if (why) *why = std::move(text);
  return false;
}

// Reads 32 hex digits grouped as 8-4-4-4-12 (hyphenated) or without hyphens.
bool parse_body(std::string_view s, size_t offset, Uuid& out, std::string* why) {
  if (s.find('-') == std::string_view::npos) {
    if (s.size() != 32) {
      return fail(why, fmt::format("invalid length: expected length 32 for simple format, found {}",
                                   s.size()));
    }
    for (size_t i = 0; i < 32; ++i) {
      int v = hex_value(s[i]);
      if (v < 0) {
        return fail(why, fmt::format("invalid character: expected [0-9a-fA-F], found `{}` at {}",
                                     s[i], offset + i + 1));
      }
      out.bytes[i / 2] = static_cast<uint8_t>((out.bytes[i / 2] << 4) | v);
    }
    return true;
  }
  static constexpr size_t kGroupLengths[5] = {8, 4, 4, 4, 12};
  size_t groups = 1;
  for (char c : s) groups += c == '-';
  if (groups != 5) {
    return fail(why, fmt::format("invalid group count: expected 5, found {}", groups));
  }
  // Check the group lengths first, so that the digits below always fit the 16 bytes.
  size_t group = 0, group_len = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i < s.size() && s[i] != '-') {
      ++group_len;
      continue;
    }
    if (group_len != kGroupLengths[group]) {
      return fail(why, fmt::format("invalid group length in group {}: expected {}, found {}", group,
                                   kGroupLengths[group], group_len));
    }
    ++group;
    group_len = 0;
  }
  size_t nibble = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '-') continue;
    int v = hex_value(s[i]);
    if (v < 0) {
      return fail(why, fmt::format("invalid character: expected an optional prefix of `urn:uuid:` "
                                   "followed by [0-9a-fA-F-], found `{}` at {}",
                                   s[i], offset + i + 1));
    }
    out.bytes[nibble / 2] = static_cast<uint8_t>((out.bytes[nibble / 2] << 4) | v);
    ++nibble;
  }
  return true;
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text, std::string* why) {
  Uuid out;
  std::string_view body = text;
  size_t offset = 0;
  if (body.size() == 45 && body.substr(0, 9) == "urn:uuid:") {
    body.remove_prefix(9);
    offset = 9;
  } else if (body.size() == 38 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, 36);
    offset = 1;
  }
  if (!parse_body(body, offset, out, why)) return std::nullopt;
  return out;
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xF]);
  }
  return out;
}

bool Uuid::is_nil() const {
  for (uint8_t b : bytes) {
    if (b) return false;
  }
  return true;
}

}  // namespace kestrovan::protocol
