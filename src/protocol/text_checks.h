// Small text rules shared by the wire records: plain one-line texts within a length, the file-name
// part of a path. White space is the Unicode White_Space property and lower-casing is ICU's full
// Unicode case mapping (root locale).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrovan::protocol {

// True when the text, trimmed of white space, is not empty; has at most `max_chars` characters
// (Unicode scalar values); holds no control character (below U+0020 or U+007F..U+009F); and, when
// `slashes_allowed` is false, holds no "\" or "/". Text that is not UTF-8 is never plain.
bool plain_text_within(std::string_view text, size_t max_chars, bool slashes_allowed);

// The text with Unicode White_Space trimmed from both ends.
std::string_view trim_white_space(std::string_view text);

// Full Unicode lower-casing of UTF-8 text (invalid sequences become U+FFFD).
std::string to_lower(std::string_view text);

// The part after the last "\" or "/", trimmed of white space and of double quotes at both ends,
// lower-cased: C:/Tools/My App/APP.EXE" gives app.exe.
std::string path_file_name_cut(std::string_view path);

}  // namespace kestrovan::protocol
