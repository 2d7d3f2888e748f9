// The cryptographic primitives the STUN, TURN and ICE code needs, behind one small interface so
// tests can make the random source fail: a secure random source and the keyed digests of
// MESSAGE-INTEGRITY (RFC 8489 section 14.5 and 14.6) and long-term keys (section 9.2.2).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace kestrovan::rtc {

using Sha1Digest = std::array<std::byte, 20>;
using Sha256Digest = std::array<std::byte, 32>;

// Thread-safe; shared by every user of one peer connection.
class CryptoProvider {
 public:
  virtual ~CryptoProvider() = default;
  // Fills `out` with cryptographically secure random bytes, or gives the source's error text.
  virtual Result<void, std::string> fill_random(std::span<std::byte> out) = 0;
  virtual Sha1Digest hmac_sha1(ByteSpan key, ByteSpan data) = 0;
  virtual Sha256Digest hmac_sha256(ByteSpan key, ByteSpan data) = 0;
};

// OpenSSL's RAND_bytes and HMAC.
std::shared_ptr<CryptoProvider> openssl_crypto_provider();

// MD5(username ":" realm ":" password): the long-term credential key of RFC 8489 section 9.2.2
// (the password is taken as given; SASLprep of non-ASCII passwords is not applied).
std::array<std::byte, 16> long_term_key(std::string_view username,
                                        std::string_view realm,
                                        std::string_view password);

}  // namespace kestrovan::rtc
