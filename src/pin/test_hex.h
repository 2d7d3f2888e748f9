// Test support: hex text to bytes and back.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/check.h"

namespace kestrovan::pin::testing {

inline std::vector<uint8_t> unhex(std::string_view text) {
  auto nibble = [](char c) {
    if (c >= '0' && c <= '9')
      return c - '0';
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    CHECK(c >= 'A' && c <= 'F');
    return c - 'A' + 10;
  };
  CHECK(text.size() % 2 == 0);
  std::vector<uint8_t> out;
  for (size_t i = 0; i < text.size(); i += 2)
    out.push_back(static_cast<uint8_t>(nibble(text[i]) * 16 + nibble(text[i + 1])));
  return out;
}

inline std::string hex(std::span<const uint8_t> bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

inline std::vector<uint8_t> repeated(uint8_t byte, size_t count) {
  return std::vector<uint8_t>(count, byte);
}

inline std::vector<uint8_t> counting(uint8_t first, uint8_t last) {
  std::vector<uint8_t> out;
  for (int b = first; b <= last; ++b)
    out.push_back(static_cast<uint8_t>(b));
  return out;
}

}  // namespace kestrovan::pin::testing
