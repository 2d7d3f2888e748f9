#include "rtc/stun_attributes.h"

#include <cstring>

namespace kestrovan::rtc {
namespace {

constexpr uint8_t kFamilyV4 = 0x01;
constexpr uint8_t kFamilyV6 = 0x02;

std::array<uint8_t, 16> xor_mask(const TransactionId& id) {
  std::array<uint8_t, 16> mask{};
  mask[0] = 0x21;
  mask[1] = 0x12;
  mask[2] = 0xA4;
  mask[3] = 0x42;
  std::memcpy(mask.data() + 4, id.bytes.data(), 12);
  return mask;
}

Bytes encode_address(const SocketAddress& a, const std::array<uint8_t, 16>* mask) {
  Bytes b;
  ByteWriter w(b);
  w.u8(0);
  w.u8(a.ip.is_v4() ? kFamilyV4 : kFamilyV6);
  uint16_t port = a.port;
  if (mask)
    port ^= 0x2112;
  w.u16(port);
  for (size_t i = 0; i < a.ip.size(); ++i) {
    uint8_t v = a.ip.data()[i];
    if (mask)
      v ^= (*mask)[i];
    w.u8(v);
  }
  return b;
}

Result<SocketAddress, StunError> decode_address(const StunMessage& m, uint16_t type, bool xored) {
  const StunAttribute* attr = m.find(type);
  if (!attr)
    return Err{stun_error(StunErrorKind::AttributeNotFound)};
  ByteReader r(attr->value);
  r.u8();
  auto family = r.u8();
  auto port = r.u16();
  if (!family || !port)
    return Err{stun_error(StunErrorKind::AttributeSizeInvalid)};
  size_t n = *family == kFamilyV4 ? 4 : *family == kFamilyV6 ? 16 : 0;
  if (n == 0)
    return Err{stun_decode_error("unknown address family")};
  auto raw = r.take(n);
  if (!raw || !r.empty())
    return Err{stun_error(StunErrorKind::AttributeSizeInvalid)};
  auto mask = xor_mask(m.transaction_id());
  std::array<uint8_t, 16> ip{};
  for (size_t i = 0; i < n; ++i) {
    ip[i] = static_cast<uint8_t>((*raw)[i]);
    if (xored)
      ip[i] ^= mask[i];
  }
  SocketAddress a;
  if (n == 4) {
    a.ip = IpAddress::v4({ip[0], ip[1], ip[2], ip[3]});
  } else {
    a.ip = IpAddress::v6(ip);
  }
  a.port = xored ? static_cast<uint16_t>(*port ^ 0x2112) : *port;
  return a;
}

}  // namespace

Result<void, StunError> add_xor_address(StunMessage& m, uint16_t type, const SocketAddress& a) {
  auto mask = xor_mask(m.transaction_id());
  return m.add(type, encode_address(a, &mask));
}

Result<SocketAddress, StunError> read_xor_address(const StunMessage& m, uint16_t type) {
  return decode_address(m, type, true);
}

Result<void, StunError> add_plain_address(StunMessage& m, uint16_t type, const SocketAddress& a) {
  return m.add(type, encode_address(a, nullptr));
}

Result<SocketAddress, StunError> read_plain_address(const StunMessage& m, uint16_t type) {
  return decode_address(m, type, false);
}

Result<SocketAddress, StunError> read_mapped_address(const StunMessage& m) {
  if (m.has(kAttrXorMappedAddress))
    return read_xor_address(m, kAttrXorMappedAddress);
  return read_plain_address(m, kAttrMappedAddress);
}

std::string_view stun_reason_phrase(uint16_t code) {
  switch (code) {
    case 300:
      return "Try Alternate";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthenticated";
    case 403:
      return "Forbidden";
    case 405:
      return "Mobility Forbidden";
    case 420:
      return "Unknown Attribute";
    case 437:
      return "Allocation Mismatch";
    case 438:
      return "Stale Nonce";
    case 440:
      return "Address Family not Supported";
    case 441:
      return "Wrong Credentials";
    case 442:
      return "Unsupported Transport Protocol";
    case 443:
      return "Peer Address Family Mismatch";
    case 486:
      return "Allocation Quota Reached";
    case 487:
      return "Role Conflict";
    case 500:
      return "Server Error";
    case 508:
      return "Insufficient Capacity";
  }
  return "";
}

Result<void, StunError> add_error_code(StunMessage& m, uint16_t code) {
  Bytes b;
  ByteWriter w(b);
  w.u16(0);
  w.u8(static_cast<uint8_t>(code / 100));
  w.u8(static_cast<uint8_t>(code % 100));
  w.text(stun_reason_phrase(code));
  return m.add(kAttrErrorCode, b);
}

Result<StunErrorCode, StunError> read_error_code(const StunMessage& m) {
  const StunAttribute* attr = m.find(kAttrErrorCode);
  if (!attr)
    return Err{stun_error(StunErrorKind::AttributeNotFound)};
  ByteReader r(attr->value);
  r.u16();
  auto cls = r.u8();
  auto number = r.u8();
  if (!cls || !number)
    return Err{stun_error(StunErrorKind::AttributeSizeInvalid)};
  StunErrorCode e;
  e.code = static_cast<uint16_t>((*cls & 0x7) * 100 + *number);
  e.reason = std::string(as_text(r.rest()));
  return e;
}

Result<std::string, StunError> read_text(const StunMessage& m, uint16_t type) {
  const StunAttribute* attr = m.find(type);
  if (!attr)
    return Err{stun_error(StunErrorKind::AttributeNotFound)};
  return std::string(as_text(attr->value));
}

Result<uint32_t, StunError> read_u32(const StunMessage& m, uint16_t type) {
  const StunAttribute* attr = m.find(type);
  if (!attr)
    return Err{stun_error(StunErrorKind::AttributeNotFound)};
  if (attr->value.size() != 4)
    return Err{stun_error(StunErrorKind::AttributeSizeInvalid)};
  ByteReader r(attr->value);
  return *r.u32();
}

}  // namespace kestrovan::rtc
