// Test support: hex under short names, and filled or counting byte strings.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/check.h"
#include "pin/hex.h"

namespace kestrovan::pin::testing {

inline std::vector<uint8_t> unhex(std::string_view text) {
  auto bytes = hex_bytes(text);
  CHECK(bytes);
  return std::move(*bytes);
}

inline std::string hex(std::span<const uint8_t> bytes) {
  return hex_text(bytes);
}

inline std::vector<uint8_t> text_bytes(std::string_view text) {
  return std::vector<uint8_t>(text.begin(), text.end());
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
