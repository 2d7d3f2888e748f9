#include "access/password_hash.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <charconv>

#include "access/base64url.h"
#include "platform/panic.h"
#include "protocol/lock_input.h"

namespace kestrovan::access {

namespace {

constexpr uint32_t kVersion10 = 0x10;
constexpr uint32_t kVersion13 = 0x13;

// Splits off the text up to the next '$' (or the end).
std::string_view next_part(std::string_view& rest) {
  const size_t dollar = rest.find('$');
  std::string_view part = rest.substr(0, dollar);
  rest = dollar == std::string_view::npos ? std::string_view() : rest.substr(dollar + 1);
  return part;
}

// A decimal without sign or leading zeros that fits in 32 bits.
std::optional<uint32_t> phc_decimal(std::string_view text) {
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0'))
    return std::nullopt;
  uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

bool parse_phc_params(std::string_view text, PhcHash& out) {
  bool seen_m = false, seen_t = false, seen_p = false;
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos)
      return false;
    const std::string_view name = item.substr(0, eq);
    const auto value = phc_decimal(item.substr(eq + 1));
    if (!value)
      return false;
    bool* seen = name == "m" ? &seen_m : name == "t" ? &seen_t : name == "p" ? &seen_p : nullptr;
    if (!seen || *seen)
      return false;
    *seen = true;
    (name == "m" ? out.memory_kib : name == "t" ? out.passes : out.lanes) = *value;
    if (comma == std::string_view::npos)
      break;
    text.remove_prefix(comma + 1);
  }
  return seen_m && seen_t && seen_p;
}

// The hash of `password` under the parameters of `phc` (its hash's length), or nothing.
bool argon2_raw(const PhcHash& phc, std::string_view password, std::vector<uint8_t>& out) {
  out.assign(phc.hash.size(), 0);
  const int rc =
      argon2_hash(phc.passes, phc.memory_kib, phc.lanes, password.data(), password.size(),
                  phc.salt.data(), phc.salt.size(), out.data(), out.size(), nullptr, 0,
                  static_cast<argon2_type>(phc.variant), phc.version);
  return rc == ARGON2_OK;
}

const std::string& dummy_hash() {
  // A function-local static: concurrent first callers wait for the one build.
  static const std::string hash = [] {
    std::string password = random_token();
    auto made = hash_password(password);
    protocol::secure_wipe(password.data(), password.size());
    if (!made.ok())
      platform::fatal("argon2 works");
    return std::move(made).value();
  }();
  return hash;
}

}  // namespace

std::optional<PhcHash> parse_phc_hash(std::string_view text) {
  if (text.empty() || text[0] != '$')
    return std::nullopt;
  std::string_view rest = text.substr(1);
  PhcHash out;
  const std::string_view id = next_part(rest);
  if (id == "argon2id") {
    out.variant = Argon2Variant::Id;
  } else if (id == "argon2i") {
    out.variant = Argon2Variant::I;
  } else if (id == "argon2d") {
    out.variant = Argon2Variant::D;
  } else {
    return std::nullopt;
  }
  std::string_view part = next_part(rest);
  out.version = kVersion10;
  if (part.starts_with("v=")) {
    const auto version = phc_decimal(part.substr(2));
    if (!version || (*version != kVersion10 && *version != kVersion13))
      return std::nullopt;
    out.version = *version;
    part = next_part(rest);
  }
  if (!parse_phc_params(part, out))
    return std::nullopt;
  const std::string_view salt_text = next_part(rest);
  const std::string_view hash_text = next_part(rest);
  if (hash_text.empty() || !rest.empty() ||
      hash_text.data() + hash_text.size() != text.data() + text.size())
    return std::nullopt;
  auto salt = base64_unpadded_decode(salt_text, Base64Alphabet::Standard);
  auto hash = base64_unpadded_decode(hash_text, Base64Alphabet::Standard);
  if (!salt || !hash || salt->size() < ARGON2_MIN_SALT_LENGTH || hash->size() < ARGON2_MIN_OUTLEN)
    return std::nullopt;
  if (out.passes < ARGON2_MIN_TIME || out.lanes < ARGON2_MIN_LANES ||
      out.lanes > ARGON2_MAX_LANES || uint64_t{out.memory_kib} < uint64_t{8} * out.lanes)
    return std::nullopt;
  out.salt = std::move(*salt);
  out.hash = std::move(*hash);
  return out;
}

Result<std::string, Error> hash_password_with_salt(std::string_view password,
                                                   std::span<const uint8_t> salt) {
  const size_t length =
      argon2_encodedlen(kArgon2Passes, kArgon2MemoryKib, kArgon2Lanes,
                        static_cast<uint32_t>(salt.size()), kArgon2HashBytes, Argon2_id);
  std::string encoded(length, '\0');
  const int rc = argon2_hash(kArgon2Passes, kArgon2MemoryKib, kArgon2Lanes, password.data(),
                             password.size(), salt.data(), salt.size(), nullptr, kArgon2HashBytes,
                             encoded.data(), encoded.size(), Argon2_id, kVersion13);
  if (rc != ARGON2_OK)
    return Err{Error(std::string("argon2: ") + argon2_error_message(rc))};
  encoded.resize(encoded.find('\0'));
  return encoded;
}

Result<std::string, Error> hash_password(std::string_view password) {
  uint8_t salt[kArgon2SaltBytes];
  if (RAND_bytes(salt, sizeof salt) != 1)
    return Err{Error("argon2: the system's random source gave no salt")};
  return hash_password_with_salt(password, salt);
}

bool verify_password(std::optional<std::string_view> stored, std::string_view password) {
  const std::string& dummy = dummy_hash();
  const auto phc = parse_phc_hash(stored ? *stored : std::string_view(dummy));
  if (!phc)
    return false;
  std::vector<uint8_t> computed;
  const bool hashed = argon2_raw(*phc, password, computed);
  const bool equal =
      hashed && CRYPTO_memcmp(computed.data(), phc->hash.data(), computed.size()) == 0;
  protocol::secure_wipe(computed.data(), computed.size());
  return stored.has_value() && equal;
}

std::string random_token() {
  uint8_t bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    platform::fatal("OS RNG unavailable");
  std::string token = base64_unpadded_encode(bytes, Base64Alphabet::UrlSafe);
  protocol::secure_wipe(bytes, sizeof bytes);
  return token;
}

}  // namespace kestrovan::access
