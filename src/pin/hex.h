// Hex text of bytes, both ways: the form of the SPAKE2 constants, and of bytes in the test tool.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovan::pin {

// Lower-case hex digits, two per byte.
std::string hex_text(std::span<const uint8_t> bytes);
// The bytes of hex text (either case); none for an odd length or a character that is not a digit.
std::optional<std::vector<uint8_t>> hex_bytes(std::string_view text);

}  // namespace kestrovan::pin
