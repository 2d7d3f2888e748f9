#include "platform/guid.h"

#include <fmt/format.h>

namespace kestrovan::platform {
namespace {

// Where each text pair of hex digits lands in memory: Data1, Data2 and Data3 are little-endian.
constexpr int kByteOfPair[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};

int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<Guid> Guid::parse(std::string_view text) {
  if (text.size() == 38) {
    if (text.front() != '{' || text.back() != '}')
      return std::nullopt;
    text = text.substr(1, 36);
  }
  if (text.size() != 36)
    return std::nullopt;
  Guid g;
  int pair = 0;
  for (size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-')
        return std::nullopt;
      ++i;
      continue;
    }
    const int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0)
      return std::nullopt;
    g.bytes[kByteOfPair[pair++]] = static_cast<uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return g;
}

std::optional<Guid> Guid::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() < 16)
    return std::nullopt;
  Guid g;
  std::copy(bytes.begin(), bytes.begin() + 16, g.bytes.begin());
  return g;
}

std::string Guid::text() const {
  std::string out = "{";
  for (int pair = 0; pair < 16; ++pair) {
    if (pair == 4 || pair == 6 || pair == 8 || pair == 10)
      out += '-';
    out += fmt::format("{:02X}", bytes[kByteOfPair[pair]]);
  }
  out += '}';
  return out;
}

}  // namespace kestrovan::platform
