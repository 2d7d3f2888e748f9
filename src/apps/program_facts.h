// Program facts: what window rules, hints and votes say about a program so that it means the same
// on every PC: its file name, its path below a standard program folder, the SHA-256 of the file,
// its code-signing publisher and its file version. Each fact is optional (none when it cannot be
// read); nothing here logs. Blocking (hashing reads the whole file): never on a launch's wait loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovan::apps {

struct ProgramFacts {
  std::string exe;  // the last path component, without control characters, ≤ 128, lower case
  std::optional<std::string> file_version;
  std::optional<std::string> path;
  std::optional<std::string> sha256;
  std::optional<std::string> signer;
  bool operator==(const ProgramFacts&) const = default;
};

// Files above this size are not hashed (512 MiB).
inline constexpr uint64_t kMaxHashedFileBytes = 536'870'912;

ProgramFacts program_facts(std::string_view path);
// One line of compact JSON with exactly exe, file_version, path, sha256, signer in that order;
// unknown facts null.
std::string program_facts_json(const ProgramFacts& facts);

// ProgramFiles, ProgramFiles(x86), ProgramW6432, SystemRoot (each when set), then ProgramFiles
// followed by "\WindowsApps".
std::vector<std::string> program_roots();
// USERPROFILE, else HOME, else none.
std::optional<std::string> user_home_dir();
// The path below the longest root that holds it, normalised ('/' as '\', no trailing '\', lower
// case); none below the home folder, for a path with "\users\" or beginning "\home\", for a root
// itself and for a rest of more than 128 characters.
std::optional<std::string> path_below_program_roots(std::string_view path,
                                                    std::span<const std::string> roots,
                                                    const std::optional<std::string>& home);
// The file's SHA-256 as 64 lower-case hex digits, read in 64 KiB chunks; none for a file above
// kMaxHashedFileBytes or one that cannot be read.
std::optional<std::string> file_sha256_hex(const std::filesystem::path& path);
// The file version "a.b.c.d" of the program's version resource (id 1); none when it has none
// (version_resource.h).
std::optional<std::string> program_file_version(const std::filesystem::path& path);

}  // namespace kestrovan::apps
