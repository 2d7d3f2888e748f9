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

// Writes through "pairing-now.json.tmp" (the extension replaced): the folder must exist, no flush,
// and every failure after creating the temporary file is "writing {target}". Throws Error.
void write_pairing_now_file(const std::filesystem::path& path, const PairingNowRecord& record);
// The usable record in the file, or none for a missing, unreadable, damaged or unusable one.
std::optional<PairingNowRecord> read_pairing_now_file(const std::filesystem::path& path);

}  // namespace kestrovan::state
