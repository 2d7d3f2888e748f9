// UTF-8 (RFC 3629) decoding, validation, counting and encoding, and the Unicode White_Space
// property, shared by every folder that needs them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovan {

struct Utf8CodePoint {
  char32_t code;
  size_t length;  // bytes taken, 1 to 4
};

// The code point that starts at byte `pos` (< text.size()); nullopt for a sequence that is not
// well-formed (a bad lead or continuation byte, cut short, overlong, a surrogate, past U+10FFFF).
std::optional<Utf8CodePoint> decode_utf8(std::string_view text, size_t pos);

// Whether the whole of `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// How many code points `text` holds, counting every byte that is not a continuation byte
// (10xxxxxx); for well-formed text the number of characters.
size_t count_code_points(std::string_view text);

// Appends the UTF-8 form of the scalar value `code` (at most U+10FFFF) to `out`.
void append_utf8(std::string& out, char32_t code);

// UTF-16LE (Windows' wide strings): the text of whole 16-bit units (a trailing odd byte is
// ignored); none when a surrogate is unpaired.
std::optional<std::string> utf16le_to_utf8(std::span<const std::byte> units);
// The UTF-16LE form of well-formed UTF-8 text (each ill-formed byte becomes U+FFFD), without a
// terminating NUL.
std::vector<std::byte> utf8_to_utf16le(std::string_view text);

// The same in UTF-16 units: the UTF-16 form of UTF-8 text (ill-formed bytes become U+FFFD), and
// the UTF-8 form of UTF-16 units with every unpaired surrogate read as U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);
std::string utf16_to_utf8_lossy(std::u16string_view units);

// Whether `code` has the Unicode White_Space property (PropList.txt).
bool is_white_space(char32_t code);

// The fields of `text` between runs of White_Space (ASCII and the other code points of that
// property). Only a well-formed sequence counts as a space: a malformed one stays in its field.
std::vector<std::string_view> split_white_space(std::string_view text);

// How many UTF-16 units `text` takes (a byte that starts no well-formed sequence counts as the
// one unit of U+FFFD).
size_t utf16_length(std::string_view text);
// The first `max_units` UTF-16 units of `text`, as a copy into a UTF-16 buffer of that size cuts
// it: a pair that does not fit whole leaves its first half, which reads back as U+FFFD.
std::string cut_to_utf16_units(std::string_view text, size_t max_units);

}  // namespace kestrovan
