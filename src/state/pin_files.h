// The PIN protection's three private files in the "direct" folder beside streamer.json:
// pin.json (the PIN's salt and verifier), pin_attempts.json (the count of wrong PINs and the lock
// that follows) and pin_phones.json (the phones that proved the PIN and were remembered).
//
// The PIN protection serialises read-change-write cycles under its own locks; each write here is
// atomic on disk (private_file.h).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "protocol/json_read.h"

namespace kestrovan::state {

inline constexpr char kPinKdf[] = "argon2id-m19456-t2-p1";

// pin.json as stored (bytes as base64 text).
struct PinStored {
  uint32_t v = 1;
  std::string salt;
  std::string kdf = kPinKdf;
  std::string w;
  int64_t set_at = 0;
  bool operator==(const PinStored&) const = default;
};

// A read pin.json with its bytes decoded.
struct PinRecord {
  PinStored stored;
  std::vector<uint8_t> salt;    // 8 bytes or more
  std::array<uint8_t, 32> w{};  // big-endian, below the P-256 group order
};

struct Attempts {
  uint32_t failures = 0;  // stops at 4294967295 (one_more_failure)
  std::optional<int64_t> locked_until;
  bool operator==(const Attempts&) const = default;
};

struct Phone {
  std::string id;   // base64 of 16 bytes
  std::string key;  // base64 of 32 bytes
  std::string account;
  std::string label;
  std::string salt;  // pin.json's salt text when the phone was remembered
  int64_t created_at = 0;
  int64_t last_used_at = 0;
  bool operator==(const Phone&) const = default;
};

struct PhonesStored {
  uint32_t v = 1;
  std::vector<Phone> phones;
  bool operator==(const PhonesStored&) const = default;
};

// The count after one more wrong PIN; it stays at the largest value.
inline uint32_t one_more_failure(uint32_t failures) {
  return failures == UINT32_MAX ? failures : failures + 1;
}

std::filesystem::path pin_json_path(const std::filesystem::path& direct);
std::filesystem::path pin_attempts_path(const std::filesystem::path& direct);
std::filesystem::path pin_phones_path(const std::filesystem::path& direct);

// The file texts: pin.json and pin_phones.json indented, pin_attempts.json compact.
std::string encode_pin_stored(const PinStored& stored);
std::string encode_attempts(const Attempts& attempts);
std::string encode_phones(const PhonesStored& phones);
protocol::json::ReadResult<PinStored> de_pin_stored(std::string_view text);
protocol::json::ReadResult<Attempts> de_attempts(std::string_view text);
protocol::json::ReadResult<PhonesStored> de_phones(std::string_view text);

// Writes pin.json (creating the folder); throws the private writer's Error.
void write_pin_store(const std::filesystem::path& direct, const PinStored& stored);
// None when no PIN is set (no file). Throws Error: "reading {}" (a read failure, or the reader's
// fault by its kind and position only, quoting nothing of the file), "{} is of another version
// ({} {})", "the PIN's salt" over "malformed bytes", "the PIN's salt is too short", "the PIN's w"
// over "malformed bytes" or "not a valid w".
std::optional<PinRecord> read_pin_store(const std::filesystem::path& direct);
// Removes pin.json: true when it was there, false when it was missing; another failure throws
// "removing {}".
bool remove_pin_store(const std::filesystem::path& direct);

// Writes pin_attempts.json; a failure is logged ("could not keep the count of wrong PINs on disk;
// kept in memory: ...") and answered false.
bool write_attempts(const std::filesystem::path& direct, const Attempts& attempts);
// The record in the file (zero failures and no lock when missing), or the Error that makes it
// unreadable ("reading {}" or "{} is not a count: {}").
std::variant<Attempts, Error> read_attempts(const std::filesystem::path& direct);
void remove_attempts(const std::filesystem::path& direct);

// Writes the phones (v = 1) indented, or removes the file for an empty list. Throws Error.
void write_phones(const std::filesystem::path& direct, const std::vector<Phone>& phones);
// The remembered phones; empty (with a warning) when the file cannot be read, is spoiled or is of
// another version; empty silently when missing. Never fails.
std::vector<Phone> read_phones(const std::filesystem::path& direct);

}  // namespace kestrovan::state
