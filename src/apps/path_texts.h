// Small texts of Windows paths as this subsystem reads them.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestrovan::apps {

// Registry strings are read into 2,048 bytes.
inline constexpr size_t kRegistryValueBytes = 2048;

// The text after the last '\' or '/' (all of it when there is none).
std::string_view file_name_of(std::string_view path);
// Trimmed of white space, then of the double quotes around it (a registry value or shortcut
// target written "C:\Program Files\x.exe" with its quotes).
std::string_view unquoted(std::string_view text);

}  // namespace kestrovan::apps
