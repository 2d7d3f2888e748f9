// Standard base64 (RFC 4648 section 4): the alphabet A-Z a-z 0-9 + /, always padded with "=" to a
// multiple of four characters, no line breaks. The decoder is strict: it refuses any other
// character, wrong padding, and text whose unused trailing bits are not zero, so each byte string
// has exactly one accepted text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovan::protocol {

std::string base64_encode(std::span<const uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);

}  // namespace kestrovan::protocol
