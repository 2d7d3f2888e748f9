// Where a program named by a command or a shortcut is: the path as the shell finds it.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace kestrovan::apps {

// An existing absolute path (an app execution alias counts though its target is elsewhere), else
// the program search, else (for a bare name) its App Paths registration under HKCU, then HKLM.
std::optional<std::filesystem::path> resolve_program_path(std::string_view text);

}  // namespace kestrovan::apps
