// Small text helpers over UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrovan::core {

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `text` without leading and trailing Unicode White_Space (ASCII and the other spaces).
std::string_view trim_white_space(std::string_view text);

// How many UTF-16 units `text` takes (a byte that starts no well-formed sequence counts as the
// one unit of U+FFFD).
size_t utf16_length(std::string_view text);
// The first `max_units` UTF-16 units of `text`, as a copy into a UTF-16 buffer of that size cuts
// it: a pair that does not fit whole leaves its first half, which reads back as U+FFFD.
std::string cut_to_utf16_units(std::string_view text, size_t max_units);

}  // namespace kestrovan::core
