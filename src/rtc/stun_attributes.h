// Typed reading and writing of the STUN and TURN attributes that carry more than bytes: the
// (XOR-)address attributes, ERROR-CODE, the text attributes, and 32-bit values. Readers take the
// first attribute of the type and return a StunError for a missing or malformed one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/socket_address.h"
#include "rtc/stun_message.h"

namespace kestrovan::rtc {

//  0                   1                   2                   3
//  |0 0 0 0 0 0 0 0|    Family     |         (X-)Port              |
//  |                 (X-)Address (32 or 128 bits)                  |
// XOR forms (section 14.2): port ^ top 16 bits of the cookie; address ^ cookie (IPv4) or
// ^ cookie || transaction id (IPv6).
Result<void, StunError> add_xor_address(StunMessage& m, uint16_t type, const SocketAddress& a);
Result<SocketAddress, StunError> read_xor_address(const StunMessage& m, uint16_t type);
Result<void, StunError> add_plain_address(StunMessage& m, uint16_t type, const SocketAddress& a);
Result<SocketAddress, StunError> read_plain_address(const StunMessage& m, uint16_t type);

// XOR-MAPPED-ADDRESS, falling back to MAPPED-ADDRESS from older servers.
Result<SocketAddress, StunError> read_mapped_address(const StunMessage& m);

// ERROR-CODE (section 14.8): class * 100 + number, and a reason phrase.
struct StunErrorCode {
  uint16_t code = 0;
  std::string reason;
};
Result<void, StunError> add_error_code(StunMessage& m, uint16_t code);  // standard phrase
Result<StunErrorCode, StunError> read_error_code(const StunMessage& m);
// The standard reason phrase of a code (RFC 8489 section 14.8, RFC 8656, RFC 8445), or "".
std::string_view stun_reason_phrase(uint16_t code);

Result<std::string, StunError> read_text(const StunMessage& m, uint16_t type);
Result<uint32_t, StunError> read_u32(const StunMessage& m, uint16_t type);

}  // namespace kestrovan::rtc
