// The diagnostics report: facts about the program and the PC, the pairing, server-settings,
// settings and codec files without their secrets, and the tails of the log files, as one UTF-8
// text that has passed the redaction. Built on the diagnostics thread; never fails (a file that
// cannot be read becomes a line of the report).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/codec_choice_file.h"
#include "state/config_paths.h"
#include "state/settings.h"
#include "state/streamer_config.h"

namespace kestrovan::diagnostics {

using state::DisplayAdapter;

// The facts of one request, taken once and shared by its builds.
struct SystemFacts {
  std::string version;
  std::string program_sha256;  // "-" when the program file cannot be hashed
  bool installed = false;
  std::string windows;
  std::vector<std::string> graphics;
  std::string status;
};

// Never fails: each fact has its fall-back.
SystemFacts system_facts();

// A REG_SZ value under HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion, read into 256 UTF-16
// units; none when it is missing, of another type or longer.
std::optional<std::string> windows_version_value(std::string_view name);

// "Windows 11 Pro 23H2 (build 22631.2861)": product name (with "Windows 10" read as "Windows 11"
// from build 22000), display version and build, single-spaced.
std::string windows_line();

// The hardware display adapters (software ones left out), in enumeration order.
std::vector<DisplayAdapter> hardware_display_adapters();
// "NVIDIA GeForce RTX 4070 (10de:2786)".
std::string adapter_report_line(const DisplayAdapter& adapter);

// {"enabled":true,"max_bytes":1048576}
std::string encode_clipboard_settings(const state::ClipboardSettings& clipboard);

// The last `budget` bytes over `files` (oldest first), starting at a line start when cut, as
// UTF-8 (broken sequences replaced). Files that cannot be read in full are left out.
std::string log_tail(const std::vector<std::filesystem::path>& files, uint64_t budget);

// "streamer.log" gives "streamer.log.1".
std::filesystem::path rotated_log_name(const std::filesystem::path& path);

// The server address as the report shows it: without user information (a name and password
// before "@" in the authority).
std::string server_without_user_info(std::string_view server);

// The text in double quotes, with double quotes and backslashes escaped by a backslash, line
// feed, carriage return and tab as \n, \r, \t and other control characters as \u{hex}.
std::string quoted_form(std::string_view text);

// One build of the report, redacted.
std::string diagnostics_report_text(const SystemFacts& facts,
                                    const state::ConfigPaths& paths,
                                    const std::optional<std::filesystem::path>& log_file,
                                    const state::StreamerConfig& config,
                                    uint64_t log_budget,
                                    uint64_t setup_budget);

}  // namespace kestrovan::diagnostics
