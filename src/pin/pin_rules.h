// Which texts are acceptable PINs, and the stretching of a PIN with a salt into the secret scalar
// W that both sides of the PIN exchange share. The PC keeps only the salt and W, never the PIN.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>

#include "base/result.h"
#include "pin/pin_error.h"
#include "pin/secret_bytes.h"

namespace kestrovan::pin {

// The PIN's bytes (the UTF-8 text typed). Checked in this order, the first broken rule decides:
// only ASCII digits (Digits), 6 to 12 bytes (Length), not one digit repeated (Repeated), not a
// straight run up or down without wrapping around 9/0 (Sequence).
Result<void, PinRuleError> check_pin_rules(std::span<const uint8_t> pin);

// The stretched PIN: an integer in [0, n) for n the order of P-256, kept as 32 bytes big-endian
// and wiped when released. Its debug form is "W(..)".
class W {
 public:
  std::span<const uint8_t> bytes() const { return bytes_.span(); }

 private:
  friend Result<W, PinAuthError> w_from_bytes(std::span<const uint8_t> bytes);
  friend Result<W, PinAuthError> stretch_pin(std::span<const uint8_t> pin,
                                             std::span<const uint8_t> salt);
  explicit W(SecretBytes bytes) : bytes_(std::move(bytes)) {}
  SecretBytes bytes_;
};

std::ostream& operator<<(std::ostream& out, const W& w);

// The only way from a PIN to a W: Argon2id (version 0x13, 19456 KiB, 2 passes, 1 lane, 64 bytes,
// no secret or associated data) over the PIN with the salt, read as a 512-bit big-endian integer
// and reduced mod n. A salt under 8 bytes, or any failure of Argon2id, is Salt. Does not apply the
// PIN rules: callers check them first.
Result<W, PinAuthError> stretch_pin(std::span<const uint8_t> pin, std::span<const uint8_t> salt);

// The stored 32-byte form read back: exactly 32 bytes below n (zero accepted), else InvalidW.
Result<W, PinAuthError> w_from_bytes(std::span<const uint8_t> bytes);

// Argon2id of RFC 9106 with every input given; false when libargon2 refuses. The output buffer is
// filled in place, so the caller owns (and wipes) it.
struct Argon2idParams {
  uint32_t memory_kib;
  uint32_t passes;
  uint32_t lanes;
};
bool argon2id(const Argon2idParams& params,
              std::span<const uint8_t> password,
              std::span<const uint8_t> salt,
              std::span<const uint8_t> secret,
              std::span<const uint8_t> associated_data,
              std::span<uint8_t> out);

// The stretching's fixed parameters, named "argon2id-m19456-t2-p1" in pin.json.
inline constexpr Argon2idParams kPinStretching{19456, 2, 1};
inline constexpr size_t kMinSaltSize = 8;

}  // namespace kestrovan::pin
