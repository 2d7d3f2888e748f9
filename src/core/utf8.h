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

}  // namespace kestrovan::core
