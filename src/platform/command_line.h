// Splitting a Windows command-line text into arguments by the rules of the Microsoft C runtime.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrovan::platform {

// Arguments are separated by runs of spaces and tabs; a double quote toggles quoting; inside
// quotes two double quotes give one literal quote and quoting goes on; 2n backslashes before a
// quote give n backslashes and the quote toggles, 2n + 1 give n backslashes and a literal quote;
// other backslashes are literal. A quoted empty text is an (empty) argument.
std::vector<std::string> split_command_line(std::string_view text);

}  // namespace kestrovan::platform
