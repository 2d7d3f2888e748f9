// Where a program named by a command or a shortcut is: the path as the shell finds it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovan::apps {

// An existing absolute path (an app execution alias counts though its target is elsewhere), else
// the program search, else (for a bare name) its App Paths registration under HKCU, then HKLM.
// A Windows path names the machine's file and is answered as it is given; a program found by the
// search is answered by its Windows path.
std::optional<std::filesystem::path> resolve_program_path(std::string_view text);

// A command as Windows reads a command line: the program and the arguments after it.
struct ProgramCommand {
  std::string program;  // resolved when it can be; else as written
  std::vector<std::string> args;
};
// A command that names a program as a whole (spaces and all) is that program with no arguments.
// Otherwise a quoted first part is the program; an unquoted text is cut at the last space before
// which its words name a program (".exe" added to a name without one; CreateProcess takes the
// first such space, which lets a planted "C:\Program.exe" run); the rest is split into arguments
// by the Windows rules. A command that names no program at all is the program as written, with no
// arguments.
ProgramCommand program_command(std::string_view command);

}  // namespace kestrovan::apps
