// Account identifiers made safe for logs, and SHA-256 digests as hexadecimal text.
#pragma once

#include <string>
#include <string_view>

namespace kestrovan::access {

// The text itself when it has 1 to 254 characters, each an ASCII letter or digit or one of
// "%+-.@_"; otherwise "(not an ID)".
std::string safe_id(std::string_view text);
// Unicode White_Space trimmed from both ends, ASCII capitals lowered when the rest holds an "@",
// then safe_id.
std::string normalize_id(std::string_view text);

// SHA-256 (FIPS 180-4) as 64 lower-case hexadecimal digits.
std::string digest_hex(std::string_view bytes);
// The first 8 bytes of it: 16 digits.
std::string digest_hex16(std::string_view bytes);

}  // namespace kestrovan::access
