// The STUN attributes of ICE (RFC 8445 section 16.1) on top of the stack's message codec, the
// tie-breaker, and the random credentials.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ice/ice_error.h"
#include "rtc/stun_crypto.h"
#include "rtc/stun_message.h"

namespace kestrovan::ice {

enum class IceRole : uint8_t { Controlling = 0, Controlled = 1, Unspecified = 2 };
std::string_view ice_role_text(IceRole r);

Result<void, IceError> add_priority(rtc::StunMessage& m, uint32_t priority);
Result<uint32_t, IceError> read_priority(const rtc::StunMessage& m);
Result<void, IceError> add_use_candidate(rtc::StunMessage& m);
bool use_candidate_present(const rtc::StunMessage& m);
Result<void, IceError> add_ice_controlling(rtc::StunMessage& m, uint64_t tie_breaker);
Result<void, IceError> add_ice_controlled(rtc::StunMessage& m, uint64_t tie_breaker);
Result<uint64_t, IceError> read_ice_controlling(const rtc::StunMessage& m);
Result<uint64_t, IceError> read_ice_controlled(const rtc::StunMessage& m);

Result<uint64_t, IceError> generate_tie_breaker(rtc::CryptoProvider& crypto);
Result<std::string, IceError> generate_credential_letters(rtc::CryptoProvider& crypto,
                                                          size_t count);

// A codec error as the shared error value.
IceError from_stun_error(const rtc::StunError& e);

}  // namespace kestrovan::ice
