// Windows command lines and program files: the quoting of one argument, a program with its
// arguments as one command line, and the subsystem a program file was built for (a console
// program or a window program). No state; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apps/process_start.h"
#include "base/error.h"
#include "base/result.h"

namespace kestrovan::install {

using apps::quote_command_line_arg;

// A program and its arguments, as an autostart entry or a task starts them.
struct LogonCommand {
  std::string program;
  std::vector<std::string> arguments;
  bool operator==(const LogonCommand&) const = default;
};

// The program and each argument quoted, joined with single spaces.
std::string command_line_text(std::string_view program, std::span<const std::string> arguments);
std::string command_line_text(const LogonCommand& command);

// The subsystems of a PE optional header.
inline constexpr uint16_t kSubsystemWindowsGui = 2;
inline constexpr uint16_t kSubsystemWindowsConsole = 3;

// Program files of this build are ELF files; the ones that stand for a Windows program carry a
// note named "Kestrovan" of this type whose descriptor begins with the subsystem as a
// little-endian u16 (the launcher's is 2).
inline constexpr char kSubsystemNoteName[] = "Kestrovan";
inline constexpr uint32_t kSubsystemNoteType = 1;

// The Subsystem of a program file's PE optional header, read from the file's first 4,096 bytes;
// none when the file is no PE program (or an ELF program without the note in those bytes). The
// error "reading {}" when the file cannot be opened or read.
Result<std::optional<uint16_t>, Error> read_pe_subsystem(const std::filesystem::path& path);
// The same on the first bytes of a file.
std::optional<uint16_t> pe_subsystem_of(std::span<const std::byte> head);

}  // namespace kestrovan::install
