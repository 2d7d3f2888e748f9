// The PIN library's errors: PinRuleError, the refusal of a PIN that breaks a rule, and
// PinAuthError, the one error of every other operation. Neither ever carries a PIN, a key or a
// plaintext: the texts are fixed, and the only free text (the reason of Sdp) names a grammar rule.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace kestrovan::pin {

// The codes are the declaration order; the setup window maps them to texts of its own.
enum class PinRuleError : uint8_t { Length = 0, Digits = 1, Repeated = 2, Sequence = 3 };

std::string_view pin_rule_text(PinRuleError error);
std::ostream& operator<<(std::ostream& out, PinRuleError error);

enum class PinAuthErrorKind : uint8_t {
  InvalidPoint,
  Confirm,
  Bind,
  NoFingerprint,
  Sdp,
  InvalidW,
  Salt,
  Encoding,
};

class PinAuthError {
 public:
  explicit PinAuthError(PinAuthErrorKind kind) : kind_(kind) {}
  // Kind Sdp with the parser's reason.
  static PinAuthError sdp(std::string reason);

  PinAuthErrorKind kind() const { return kind_; }
  const std::string& reason() const { return reason_; }

  // The display text ("confirmation does not match", "the SDP's DTLS fingerprint is ambiguous: "
  // followed by the reason, ...).
  std::string text() const;
  // The kind's name, with the reason for Sdp: "Confirm", "Sdp(a NUL)".
  std::string debug() const;

  bool operator==(const PinAuthError&) const = default;

 private:
  PinAuthErrorKind kind_;
  std::string reason_;
};

std::ostream& operator<<(std::ostream& out, const PinAuthError& error);

}  // namespace kestrovan::pin
