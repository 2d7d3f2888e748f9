// STUN messages (RFC 8489): decoding of outside bytes into a message with its attribute list, and
// building of messages attribute by attribute. A message keeps its wire bytes, so MESSAGE-INTEGRITY
// and FINGERPRINT are computed over, and checked against, exactly what travels.
//
//    0                   1                   2                   3
//    0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |0 0|     STUN Message Type     |         Message Length        |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                         Magic Cookie                          |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                     Transaction ID (96 bits)                  |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |   attributes: type (16) | length (16) | value, padded to 4 ...  |
//
// Plain values; no thread affinity.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "rtc/stun_crypto.h"

namespace kestrovan::rtc {

inline constexpr uint32_t kStunMagicCookie = 0x2112A442;
inline constexpr size_t kStunHeaderSize = 20;

// Methods (RFC 8489 section 18.2, RFC 8656 section 17).
inline constexpr uint16_t kMethodBinding = 0x001;
inline constexpr uint16_t kMethodAllocate = 0x003;
inline constexpr uint16_t kMethodRefresh = 0x004;
inline constexpr uint16_t kMethodSend = 0x006;
inline constexpr uint16_t kMethodData = 0x007;
inline constexpr uint16_t kMethodCreatePermission = 0x008;
inline constexpr uint16_t kMethodChannelBind = 0x009;

enum class StunClass : uint8_t {
  Request = 0,
  Indication = 1,
  SuccessResponse = 2,
  ErrorResponse = 3
};

// Attribute types (RFC 8489 section 18.3, RFC 8656 section 18, RFC 8445 section 16.1).
inline constexpr uint16_t kAttrMappedAddress = 0x0001;
inline constexpr uint16_t kAttrUsername = 0x0006;
inline constexpr uint16_t kAttrMessageIntegrity = 0x0008;
inline constexpr uint16_t kAttrErrorCode = 0x0009;
inline constexpr uint16_t kAttrUnknownAttributes = 0x000A;
inline constexpr uint16_t kAttrChannelNumber = 0x000C;
inline constexpr uint16_t kAttrLifetime = 0x000D;
inline constexpr uint16_t kAttrXorPeerAddress = 0x0012;
inline constexpr uint16_t kAttrData = 0x0013;
inline constexpr uint16_t kAttrRealm = 0x0014;
inline constexpr uint16_t kAttrNonce = 0x0015;
inline constexpr uint16_t kAttrXorRelayedAddress = 0x0016;
inline constexpr uint16_t kAttrRequestedAddressFamily = 0x0017;
inline constexpr uint16_t kAttrRequestedTransport = 0x0019;
inline constexpr uint16_t kAttrDontFragment = 0x001A;
inline constexpr uint16_t kAttrMessageIntegritySha256 = 0x001C;
inline constexpr uint16_t kAttrUserhash = 0x001E;
inline constexpr uint16_t kAttrXorMappedAddress = 0x0020;
inline constexpr uint16_t kAttrPriority = 0x0024;
inline constexpr uint16_t kAttrUseCandidate = 0x0025;
inline constexpr uint16_t kAttrSoftware = 0x8022;
inline constexpr uint16_t kAttrAlternateServer = 0x8023;
inline constexpr uint16_t kAttrFingerprint = 0x8028;
inline constexpr uint16_t kAttrIceControlled = 0x8029;
inline constexpr uint16_t kAttrIceControlling = 0x802A;

enum class StunErrorKind : uint8_t {
  Decode,                // malformed bytes
  AttributeNotFound,     // "attribute not found"
  AttributeSizeInvalid,  // "attribute size is invalid"
  IntegrityMismatch,     // "integrity check failed"
  FingerprintMismatch,   // "fingerprint check failed"
  TooLarge,              // the message would exceed its 16-bit length
};

struct StunError {
  StunErrorKind kind;
  std::string text;
  const std::string& message() const { return text; }
};

StunError stun_error(StunErrorKind kind);
StunError stun_decode_error(std::string text);

// The 96-bit transaction id, a strong type.
struct TransactionId {
  std::array<uint8_t, 12> bytes{};

  // Twelve bytes from the secure random source (RFC 8489 section 6: cryptographically random).
  static Result<TransactionId, std::string> random(CryptoProvider& crypto);
  // Lower-case hex, 24 characters.
  std::string hex() const;
  // "TransactionId([1, 2, ..., 12])".
  std::string debug_text() const;
  bool operator==(const TransactionId& o) const = default;
};

struct StunAttribute {
  uint16_t type = 0;
  Bytes value;
  size_t offset = 0;  // of the attribute header within the message bytes
};

class StunMessage {
 public:
  // A new message with no attributes (20 bytes on the wire).
  StunMessage(uint16_t method, StunClass cls, TransactionId id);

  // Decodes one message that fills `bytes` exactly. Checks the header, the attribute layout, and
  // the FINGERPRINT when one is present; attributes after MESSAGE-INTEGRITY other than
  // MESSAGE-INTEGRITY-SHA256 and FINGERPRINT are ignored (section 14.5).
  static Result<StunMessage, StunError> decode(ByteSpan bytes);
  // The quick test of section 7 and RFC 7983: 20 bytes at least, top bits 0, magic cookie.
  static bool looks_like_stun(ByteSpan bytes);

  uint16_t method() const { return method_; }
  StunClass cls() const { return cls_; }
  const TransactionId& transaction_id() const { return id_; }
  const std::vector<StunAttribute>& attributes() const { return attributes_; }
  const Bytes& bytes() const { return raw_; }

  // First attribute of the type, or nullptr.
  const StunAttribute* find(uint16_t type) const;
  bool has(uint16_t type) const { return find(type) != nullptr; }

  // Appends an attribute (padding added); fails when the message would pass 65535 bytes of body.
  Result<void, StunError> add(uint16_t type, ByteSpan value);
  Result<void, StunError> add_text(uint16_t type, std::string_view text) {
    return add(type, as_bytes(text));
  }
  Result<void, StunError> add_u32(uint16_t type, uint32_t value);
  Result<void, StunError> add_u64(uint16_t type, uint64_t value);

  // Appends MESSAGE-INTEGRITY (HMAC-SHA1) keyed with `key`: the short-term password, or the
  // long-term MD5 key.
  Result<void, StunError> add_message_integrity(CryptoProvider& crypto, ByteSpan key);
  // Appends FINGERPRINT (CRC-32 of the message so far XOR 0x5354554e).
  Result<void, StunError> add_fingerprint();

  // Checks MESSAGE-INTEGRITY-SHA256 when present (also truncated forms of at least 16 bytes),
  // else MESSAGE-INTEGRITY. No integrity attribute: AttributeNotFound.
  Result<void, StunError> check_integrity(CryptoProvider& crypto, ByteSpan key) const;

 private:
  StunMessage() = default;
  Result<void, StunError> append_attribute(uint16_t type, ByteSpan value);

  uint16_t method_ = 0;
  StunClass cls_ = StunClass::Request;
  TransactionId id_;
  std::vector<StunAttribute> attributes_;
  Bytes raw_;
};

// Text of a class and a method for logs ("request", "Binding").
std::string_view stun_class_text(StunClass cls);
std::string stun_method_text(uint16_t method);

// CRC-32 (ISO-HDLC, the one of FINGERPRINT).
uint32_t stun_crc32(ByteSpan data);

}  // namespace kestrovan::rtc
