// Base64 with the standard alphabet and "=" padding (RFC 4648 §4), read strictly: every
// character from the alphabet, canonical padding, no line breaks or spaces, and no non-zero bits
// left over in the last character (RFC 4648 §3.5).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovan::state {

std::string base64_encode(std::span<const uint8_t> bytes);
// None for any text that is not exactly the canonical encoding of some bytes.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);

}  // namespace kestrovan::state
