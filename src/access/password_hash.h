// Password hashing with Argon2id in the PHC string form, and random opaque tokens.
//
//   $argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>
//
// salt (16 bytes) and hash (32 bytes) in unpadded standard Base64. Verification uses the
// algorithm, version and parameters the string itself gives, so hashes made with other
// parameters keep verifying. An unknown account is checked against a process-wide dummy hash,
// so that the answer costs the same work whether or not the account exists.
//
// Thread-safe. No password, hash or salt reaches a log line or an error text; the computed hash
// bytes are wiped before their memory is released, and hashes are compared in constant time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace kestrovan::access {

// Argon2 with the parameters of new hashes: Argon2id, version 0x13, 19456 KiB, 2 passes, 1 lane.
inline constexpr uint32_t kArgon2MemoryKib = 19456;
inline constexpr uint32_t kArgon2Passes = 2;
inline constexpr uint32_t kArgon2Lanes = 1;
inline constexpr size_t kArgon2SaltBytes = 16;
inline constexpr size_t kArgon2HashBytes = 32;

enum class Argon2Variant : uint8_t { D = 0, I = 1, Id = 2 };  // libargon2's argon2_type values

// A parsed PHC string of Argon2.
struct PhcHash {
  Argon2Variant variant = Argon2Variant::Id;
  uint32_t version = 0x13;  // 0x10 when the string has no "v="
  uint32_t memory_kib = 0;
  uint32_t passes = 0;
  uint32_t lanes = 0;
  std::vector<uint8_t> salt;
  std::vector<uint8_t> hash;
};

// The parts of a PHC string of Argon2 ("$argon2id", "$argon2i" or "$argon2d", an optional
// "$v=16" or "$v=19", "$m=..,t=..,p=.." in any order, each once, then salt and hash), within
// libargon2's limits (salt at least 8 bytes, hash at least 4, lanes 1 to 2^24-1, memory at least
// 8 KiB per lane); nothing for any other text. Parses only: no hashing.
std::optional<PhcHash> parse_phc_hash(std::string_view text);

// The PHC string of `password` under a fresh 16-byte salt from the system's random source, or
// "argon2: " and the reason.
Result<std::string, Error> hash_password(std::string_view password);
// The same with the given salt (at least 8 bytes).
Result<std::string, Error> hash_password_with_salt(std::string_view password,
                                                   std::span<const uint8_t> salt);

// True only when `stored` is given, parses as a PHC string and `password` matches it. Without a
// stored hash the dummy hash is checked instead (built on the first call; a failure to build it
// ends the process with "argon2 works") and the answer is false.
bool verify_password(std::optional<std::string_view> stored, std::string_view password);

// 32 bytes of the system's random source in unpadded URL-safe Base64: 43 characters. A failing
// source ends the process ("OS RNG unavailable").
std::string random_token();

}  // namespace kestrovan::access
