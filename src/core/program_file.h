// The running program's own file and the copies an update leaves behind: its SHA-256, the server
// address a setup run records (the command line's, else the trailer stamped at the end of the
// program file, else the built-in default), the ".old" copy name, the clean-up of update copies
// and downloaded installers at start, and the readers of the two program-file markers.
#pragma once

#include <compare>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace kestrovan::core {

// The installed program files, the same names in both install folders.
inline constexpr char kLauncherFileName[] = "Kestrovan.exe";
inline constexpr char kAgentFileName[] = "KestrovanAgent.exe";
// A trailer needs at most this many bytes at the end of a file: a URL of up to 2,048 bytes, its
// 4-byte length and the 8-byte magic.
inline constexpr size_t kTrailerTailBytes = 2060;
// The hub a setup run records when neither the command line nor the program file names one.
inline constexpr char kDefaultServerUrl[] = "https://hub.kestrovan.com";

// The SHA-256 of the running program file, 64 lower-case hex digits; none when it cannot be read.
std::optional<std::string> program_file_sha256();
// The lower-case hex SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

std::string setup_server_url(const std::optional<std::string>& given);

// "KestrovanAgent.exe" gives "KestrovanAgent.exe.old" in the same folder.
std::filesystem::path old_copy_path(const std::filesystem::path& program);

// The whole-PC install folder, Program Files\Kestrovan: the error "finding Program Files" over the
// system's, or "Program Files' path is not text".
Result<std::filesystem::path, Error> program_files_install_dir();
// The per-user install folder, LOCALAPPDATA\Programs\Kestrovan: the error "LOCALAPPDATA is not
// set" when the variable is absent.
Result<std::filesystem::path, Error> user_install_dir();
// `path` as Windows compares program paths: normalized, slashes as backslashes, ASCII lower case.
std::string program_path_key(const std::filesystem::path& path);
// Whether the running program is the per-user or the whole-PC installed program (paths compared
// by program_path_key).
bool is_user_installed_agent();
bool is_machine_installed_agent();

// Removes the ".old" and ".new" copies in the install folder and downloaded update installers in
// the user's temporary folder; reports nothing.
void remove_update_leftovers(bool protected_state);

// The URL of the trailer ending `tail` ("KVA-SRV1" magic, u32 LE length 1..2048, UTF-8 URL that
// begins with https:// or http://), or none.
std::optional<std::string> read_server_url_trailer(std::span<const std::byte> tail);
std::optional<std::string> read_server_url_trailer(std::string_view tail);
// The version text of the first accepted "KESTROVAN-VERSION=<semver>\0" marker in `bytes`.
std::optional<std::string> find_version_marker(std::string_view bytes);
// Semantic Versioning 2.0.0 precedence (build metadata ignored); none when either does not parse.
std::optional<std::strong_ordering> compare_semver(std::string_view a, std::string_view b);

}  // namespace kestrovan::core
