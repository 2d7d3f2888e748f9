// The primitives of the PIN library over OpenSSL 3: SHA-256 (FIPS 180-4), HMAC-SHA-256 (RFC 2104),
// HKDF-SHA-256 (RFC 5869), AES-256-GCM with a 96-bit nonce (NIST SP 800-38D), constant-time
// comparison, the secure random source, and the length-prefixed field of every transcript.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "pin/secret_bytes.h"

namespace kestrovan::pin {

using ByteView = std::span<const uint8_t>;

inline ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Appends LP(field): the field's length as 8 bytes little-endian, then its bytes.
void put_field(std::vector<uint8_t>& out, ByteView field);

SecretBytes sha256(ByteView data);
// HMAC-SHA-256 under `key` over the concatenation of `parts` (32 bytes).
SecretBytes hmac_sha256_parts(ByteView key, std::initializer_list<ByteView> parts);
// HKDF-SHA-256 (RFC 5869): extract with `salt` (an empty salt means HashLen zero bytes), expand
// with `info` to `length` bytes (at most 255 * 32).
SecretBytes hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, size_t length);

// AES-256-GCM with a 32-byte key and a 12-byte nonce; the output is the ciphertext followed by the
// 16-byte tag.
std::vector<uint8_t> aes256gcm_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
// The plaintext, or none when the input is shorter than a tag or the tag does not verify.
std::optional<SecretBytes> aes256gcm_open(ByteView key,
                                          ByteView nonce,
                                          ByteView aad,
                                          ByteView sealed);

// False when the lengths differ; otherwise compares every byte in constant time.
bool ct_equal(ByteView a, ByteView b);

// `count` bytes from the system's secure random source (RAND_bytes); a failing source is a fault of
// the machine and ends the process.
SecretBytes random_secret(size_t count);

}  // namespace kestrovan::pin
