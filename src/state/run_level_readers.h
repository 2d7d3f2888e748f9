// Readers that tell whether a program asks to run with administrator rights (its manifest's
// requested execution level, and the compatibility layers Windows keeps for it), and the marker a
// move of the pairing to the administrators' folder leaves behind. None of them fails: every fault
// gives none.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrovan::state {

enum class RequestedExecutionLevel : uint8_t { AsInvoker, HighestAvailable, RequireAdministrator };
enum class CompatRunLevel : uint8_t { RunAsAdmin, RunAsInvoker, Unset };

// Reads up to out.size() bytes at `offset`; gives how many were read (fewer at the end).
using ReadAt = std::function<size_t(uint64_t offset, std::span<uint8_t> out)>;

// The requestedExecutionLevel of the RT_MANIFEST resource (type 24, id 1) of a PE file (Microsoft
// PE/COFF specification: DOS stub, "PE\0\0", optional header, section table, resource
// directory). Reads at most 96 sections and a manifest of at most 1,048,576 bytes.
std::optional<RequestedExecutionLevel> manifest_run_level(const ReadAt& read);
std::optional<RequestedExecutionLevel> manifest_run_level(const std::filesystem::path& program);
// The level named in a manifest's text (after its decoding).
std::optional<RequestedExecutionLevel> manifest_text_run_level(std::string_view text);

// The compatibility-layer words of one program (user and machine values joined).
CompatRunLevel compat_layers_run_level(std::string_view layers);

// What a text reader found at a path.
struct TextRead {
  enum class State : uint8_t { Text, Missing, Failed };
  State state = State::Missing;
  std::string text;
};
using TextReader = std::function<TextRead(const std::filesystem::path&)>;

// The reader over the machine's files: the file's bytes as its text, Missing when the file or its
// folder does not exist, Failed for any other error.
TextRead read_machine_text(const std::filesystem::path& path);

// When the pairing file does not exist and "moved-to-elevated.txt" beside it can be read: its
// first line, trimmed of white space (invalid UTF-8 replaced).
std::optional<std::string> check_moved_to_elevated(const TextReader& reader,
                                                   const std::filesystem::path& pairing_file);

}  // namespace kestrovan::state
