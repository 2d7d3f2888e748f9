// Small texts of Windows paths as this subsystem reads them.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/path_text.h"

namespace kestrovan::apps {

// Registry strings are read into 2,048 bytes.
inline constexpr size_t kRegistryValueBytes = 2048;

// Trimmed of white space, then of the double quotes around it (a registry value or shortcut
// target written "C:\Program Files\x.exe" with its quotes).
std::string_view unquoted(std::string_view text);

// The file name of the program a command names, read from its text alone: of the quoted part a
// command line starts with ("\"C:\Program Files\x.exe\" /a" gives "x.exe"), else of the whole
// command (the text after the last '\' or '/').
std::string_view command_file_name(std::string_view command);

}  // namespace kestrovan::apps
