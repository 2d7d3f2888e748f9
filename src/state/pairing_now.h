// pairing-now.json: the pairing state that the process that pairs hands to the setup window (a
// code with its expiry, or the owner of the account the PC joined), replaced whole at each change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/json_read.h"

namespace kestrovan::state {

struct NowCode {
  std::string code;
  int64_t expires_at = 0;
  bool operator==(const NowCode&) const = default;
};
struct NowPaired {
  std::string owner;
  bool operator==(const NowPaired&) const = default;
};
// Tagged by "state": "code" or "paired".
using Now = std::variant<NowCode, NowPaired>;

struct PairingNowRecord {
  Now now;
  int64_t written_at = 0;
  bool operator==(const PairingNowRecord&) const = default;
};

// Reads a whole file: an object (no array form) whose `written_at` is read as it is met and whose
// other members are then read as the tagged Now (the tag also as the integer 0 or 1).
protocol::json::ReadResult<PairingNowRecord> de_pairing_now(std::string_view bytes);
// The compact text: state, the variant's members, written_at.
std::string encode_pairing_now(const PairingNowRecord& record);
// A code of 4 to 12 ASCII digits, or an owner that is not blank, has at most 254 characters and
// no control character.
bool pairing_status_is_valid(const Now& now);

// The code state the status board records for a code the server gave: its ASCII digits only, and
// the server's expiry when it lies at most 660 s after `now`, else now + 600 s.
NowCode pairing_code_now(std::string_view server_code, int64_t server_expires_at, int64_t now);

// What the setup window's pairing page shows.
struct SetupWaiting {};
struct SetupNoCode {};
struct SetupCode {
  std::string code;
  int64_t seconds_left = 0;
};
struct SetupPaired {
  std::string owner;
};
using SetupPairingState = std::variant<SetupWaiting, SetupNoCode, SetupCode, SetupPaired>;

// From the usable record (or none), the moment setup started, the moment it began to wait for a
// code (0 or less when unknown) and now, all in Unix seconds: a record written more than 2 s before
// setup started counts as none; without one it is waiting for 60 s, then no code; a code shows
// max(expires_at - now, 0) seconds until 60 s after it expired, then no code.
SetupPairingState setup_pairing_state(const std::optional<PairingNowRecord>& record,
                                      int64_t setup_started,
                                      int64_t waiting_since,
                                      int64_t now);

// Writes through "pairing-now.json.tmp" (the extension replaced): the folder must exist, no flush,
// and every failure after creating the temporary file is "writing {target}". Throws Error.
void write_pairing_now_file(const std::filesystem::path& path, const PairingNowRecord& record);
// The usable record in the file, or none for a missing, unreadable, damaged or unusable one.
std::optional<PairingNowRecord> read_pairing_now_file(const std::filesystem::path& path);

}  // namespace kestrovan::state
