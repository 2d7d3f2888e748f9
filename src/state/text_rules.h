// Unicode rules for names that users write: White_Space and the default lower-case mapping.
#pragma once

#include <string>
#include <string_view>

namespace kestrovan::state {

// True when `text` is empty or holds only White_Space characters (Unicode PropList.txt).
bool is_blank(std::string_view text);
// The whole text mapped by the Unicode default full lower-case mapping (with final sigma).
std::string lower_case(std::string_view text);
// The text without White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace kestrovan::state

namespace kestrovan::state {

// `bytes` as UTF-8 text, each ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace kestrovan::state
