#include "pin/pin_error.h"

#include "base/check.h"

namespace kestrovan::pin {

std::string_view pin_rule_text(PinRuleError error) {
  switch (error) {
    case PinRuleError::Length:
      return "a PIN has 6 to 12 digits";
    case PinRuleError::Digits:
      return "a PIN has only the digits 0-9";
    case PinRuleError::Repeated:
      return "a PIN may not be one digit repeated";
    case PinRuleError::Sequence:
      return "a PIN may not be a straight run like 123456 or 654321";
  }
  NOTREACHED();
}

std::ostream& operator<<(std::ostream& out, PinRuleError error) {
  switch (error) {
    case PinRuleError::Length:
      return out << "Length";
    case PinRuleError::Digits:
      return out << "Digits";
    case PinRuleError::Repeated:
      return out << "Repeated";
    case PinRuleError::Sequence:
      return out << "Sequence";
  }
  NOTREACHED();
}

PinAuthError PinAuthError::sdp(std::string reason) {
  PinAuthError error(PinAuthErrorKind::Sdp);
  error.reason_ = std::move(reason);
  return error;
}

std::string PinAuthError::text() const {
  switch (kind_) {
    case PinAuthErrorKind::InvalidPoint:
      return "not a valid point";
    case PinAuthErrorKind::Confirm:
      return "confirmation does not match";
    case PinAuthErrorKind::Bind:
      return "DTLS binding does not match";
    case PinAuthErrorKind::NoFingerprint:
      return "no a=fingerprint in the SDP";
    case PinAuthErrorKind::Sdp:
      return "the SDP's DTLS fingerprint is ambiguous: " + reason_;
    case PinAuthErrorKind::InvalidW:
      return "not a valid w";
    case PinAuthErrorKind::Salt:
      return "salt too short";
    case PinAuthErrorKind::Encoding:
      return "malformed bytes";
  }
  NOTREACHED();
}

std::string PinAuthError::debug() const {
  switch (kind_) {
    case PinAuthErrorKind::InvalidPoint:
      return "InvalidPoint";
    case PinAuthErrorKind::Confirm:
      return "Confirm";
    case PinAuthErrorKind::Bind:
      return "Bind";
    case PinAuthErrorKind::NoFingerprint:
      return "NoFingerprint";
    case PinAuthErrorKind::Sdp:
      return "Sdp(" + reason_ + ")";
    case PinAuthErrorKind::InvalidW:
      return "InvalidW";
    case PinAuthErrorKind::Salt:
      return "Salt";
    case PinAuthErrorKind::Encoding:
      return "Encoding";
  }
  NOTREACHED();
}

std::ostream& operator<<(std::ostream& out, const PinAuthError& error) {
  return out << error.debug();
}

}  // namespace kestrovan::pin
