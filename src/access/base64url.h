// Unpadded Base64 in the two alphabets the security library writes: the URL-safe one of RFC 4648
// section 5 (tokens) and the standard one of section 4 (the salt and hash of a PHC string). The
// decoders are strict: no padding, no other character, a length that is not 1 more than a
// multiple of four, and zero unused trailing bits, so each byte string has exactly one text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovan::access {

enum class Base64Alphabet : uint8_t { UrlSafe, Standard };

std::string base64_unpadded_encode(std::span<const uint8_t> bytes, Base64Alphabet alphabet);
std::optional<std::vector<uint8_t>> base64_unpadded_decode(std::string_view text,
                                                           Base64Alphabet alphabet);

}  // namespace kestrovan::access
