// Small pure helpers on texts, paths and bytes shared by the app launcher, the installed-app
// list, program facts, window choice, the typing log and the PIN gate. No global state; any
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovan::state {

using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Replaces each %NAME% whose variable is set (to valid UTF-8) by its value; anything else stays as
// written. A lone '%' or "%%" is copied and scanning goes on after the first '%'.
std::string expand_percent_vars(std::string_view text, const EnvLookup& lookup);
// The same with the machine's environment (where SystemRoot, ProgramFiles and the other folder
// variables always have their values).
std::string expand_percent_vars(std::string_view text);

// SHA-256 (FIPS 180-4) of `bytes` as 64 lower-case hex digits.
std::string sha256_hex(std::span<const std::byte> bytes);

// The target path of an App Execution Alias from a file's raw reparse data (tag first); none for
// any other or malformed buffer. Never reads past the buffer.
std::optional<std::string> app_exec_link_target(std::span<const std::byte> reparse_data);

// Comparison keys of program root folders: '/' as '\', trailing '\' removed, Unicode lower case;
// empty results dropped.
std::vector<std::string> program_roots_list(std::span<const std::string> folders);

// The text without control characters (U+0000 to U+001F, U+007F to U+009F), cut to `limit`
// characters.
std::string strip_control_chars(std::string_view text, size_t limit);

// The display texts of a typing report up to and including the first that begins "send_keys"
// (all when none does), joined with ",".
std::string key_list_text(std::span<const std::string> display_texts);

// How many of `instants` are less than 600 whole seconds old at `now` (a later instant is 0 old).
uint64_t count_recent_requests(const std::deque<std::chrono::steady_clock::time_point>& instants,
                               std::chrono::steady_clock::time_point now);

}  // namespace kestrovan::state
