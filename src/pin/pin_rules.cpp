#include "pin/pin_rules.h"

#include <argon2.h>

#include "pin/p256.h"

namespace kestrovan::pin {
namespace {

constexpr size_t kMinPinLength = 6;
constexpr size_t kMaxPinLength = 12;
constexpr size_t kStretchOutput = 64;

}  // namespace

Result<void, PinRuleError> check_pin_rules(std::span<const uint8_t> pin) {
  for (uint8_t byte : pin) {
    if (byte < '0' || byte > '9')
      return Err{PinRuleError::Digits};
  }
  if (pin.size() < kMinPinLength || pin.size() > kMaxPinLength)
    return Err{PinRuleError::Length};
  bool all_same = true, all_up = true, all_down = true;
  for (size_t i = 0; i + 1 < pin.size(); ++i) {
    const int step = int{pin[i + 1]} - int{pin[i]};
    all_same = all_same && step == 0;
    all_up = all_up && step == 1;
    all_down = all_down && step == -1;
  }
  if (all_same)
    return Err{PinRuleError::Repeated};
  if (all_up || all_down)
    return Err{PinRuleError::Sequence};
  return Ok{};
}

std::ostream& operator<<(std::ostream& out, const W&) {
  return out << "W(..)";
}

bool argon2id(const Argon2idParams& params,
              std::span<const uint8_t> password,
              std::span<const uint8_t> salt,
              std::span<const uint8_t> secret,
              std::span<const uint8_t> associated_data,
              std::span<uint8_t> out) {
  argon2_context context{};
  context.out = out.data();
  context.outlen = static_cast<uint32_t>(out.size());
  context.pwd = const_cast<uint8_t*>(password.data());
  context.pwdlen = static_cast<uint32_t>(password.size());
  context.salt = const_cast<uint8_t*>(salt.data());
  context.saltlen = static_cast<uint32_t>(salt.size());
  context.secret = const_cast<uint8_t*>(secret.data());
  context.secretlen = static_cast<uint32_t>(secret.size());
  context.ad = const_cast<uint8_t*>(associated_data.data());
  context.adlen = static_cast<uint32_t>(associated_data.size());
  context.t_cost = params.passes;
  context.m_cost = params.memory_kib;
  context.lanes = params.lanes;
  context.threads = params.lanes;
  context.version = ARGON2_VERSION_13;
  context.flags = ARGON2_DEFAULT_FLAGS;  // libargon2 wipes its own memory blocks
  return argon2_ctx(&context, Argon2_id) == ARGON2_OK;
}

Result<W, PinAuthError> stretch_pin(std::span<const uint8_t> pin, std::span<const uint8_t> salt) {
  if (salt.size() < kMinSaltSize)
    return Err{PinAuthError(PinAuthErrorKind::Salt)};
  SecretBytes output(kStretchOutput);
  if (!argon2id(kPinStretching, pin, salt, {}, {}, output.span()))
    return Err{PinAuthError(PinAuthErrorKind::Salt)};
  // W = (hi * 2^256 + lo) mod n; reducing the whole 512-bit number is the same value.
  return W(reduce_mod_order(output));
}

Result<W, PinAuthError> w_from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() != 32 || !below_order(bytes))
    return Err{PinAuthError(PinAuthErrorKind::InvalidW)};
  return W(SecretBytes(bytes));
}

}  // namespace kestrovan::pin
