// Program files as Windows names them. A program path is a Windows path ("C:\Program
// Files\Acme\App.exe", either slash, the drive letter in either case, with or without the
// quotes around it) or, where this build has files of its own, a path of those; both name a file
// that can be started, read or compared. Every start of a process and every read of a program
// file goes through here, so that one rule says which file a path is.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrovan::platform {

// The file `path` names on this build: the machine's file for a Windows path on its drives, the
// path as it is otherwise (also before any services are installed).
std::filesystem::path program_file(std::string_view path);

// The Windows path of a file of this build (as processes' image paths give it).
std::string windows_program_path(const std::filesystem::path& file);

// A full path: a drive letter, a colon and a separator; a "\\" (UNC) path; or an absolute path of
// this build's files. Relative paths and bare names are searched for by whoever starts them.
bool is_full_program_path(std::string_view path);

}  // namespace kestrovan::platform
