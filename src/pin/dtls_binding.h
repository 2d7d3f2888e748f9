// The binding of a session's DTLS fingerprints to the keys of its PIN exchange (or credential
// proof): every offer and answer of such a session carries a 32-byte tag, HMAC-SHA-256 under the
// binding key over the role, the generation and the fingerprints. The fingerprint is taken by a
// strict parser that refuses any SDP whose fingerprint could be read in more than one way, and
// that cross-checks its reading against the SDP reader of the WebRTC stack (rtc/sdp.h).
// Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "pin/pin_error.h"
#include "pin/pin_exchange.h"

namespace kestrovan::pin {

// The fingerprint text of an SDP: the hash name in lower case, one space, the hex pairs in upper
// case joined by ':'. NoFingerprint, or Sdp with the reason.
Result<std::string, PinAuthError> parse_sdp_fingerprint_strict(std::string_view sdp);

// One line in the strict form "a=fingerprint:<name> <XX>(:<XX>)*" to its normalised text.
std::optional<std::string> strict_fingerprint_line(std::string_view line);
// The line's ASCII letters and '=' signs, in order, lower-cased.
std::string fingerprint_probe(std::string_view line);
// A fingerprint attribute's value as the stack read it, to its text or the matching Sdp reason.
Result<std::string, PinAuthError> stack_fingerprint_of_attribute(
    const std::optional<std::string>& value);

// The common tag: HMAC(binding key, LP(role) LP(generation, 4 bytes big-endian) LP(fp1) LP(fp2)).
std::vector<uint8_t> binding_tag(const SessionKeys& keys,
                                 std::string_view role,
                                 uint32_t generation,
                                 std::string_view fp1,
                                 std::string_view fp2);

Result<std::vector<uint8_t>, PinAuthError> offer_binding_tag(const SessionKeys& keys,
                                                             uint32_t generation,
                                                             std::string_view offer_sdp);
Result<std::vector<uint8_t>, PinAuthError> answer_binding_tag(const SessionKeys& keys,
                                                              uint32_t generation,
                                                              std::string_view answer_sdp,
                                                              std::string_view offer_sdp);
// The PC's check of an answer: the tag must be 32 bytes equal to the expected one, else Bind.
Result<void, PinAuthError> verify_answer_binding(const SessionKeys& keys,
                                                 uint32_t generation,
                                                 std::string_view answer_sdp,
                                                 std::string_view offer_sdp,
                                                 std::span<const uint8_t> tag);
// The phone's check of an offer.
Result<void, PinAuthError> verify_offer_binding(const SessionKeys& keys,
                                                uint32_t generation,
                                                std::string_view offer_sdp,
                                                std::span<const uint8_t> tag);

}  // namespace kestrovan::pin
