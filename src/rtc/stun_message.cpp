#include "rtc/stun_message.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/crypto.h>

#include <cstring>

namespace kestrovan::rtc {
namespace {

constexpr uint32_t kFingerprintXor = 0x5354554e;  // "STUN", RFC 8489 section 14.7
constexpr size_t kMaxBody = 0xFFFF & ~size_t{3};

// Message type layout (section 5): M11..M7 C1 M6..M4 C0 M3..M0.
uint16_t encode_type(uint16_t method, StunClass cls) {
  auto c = static_cast<uint16_t>(cls);
  return static_cast<uint16_t>((method & 0x000F) | ((method & 0x0070) << 1) |
                               ((method & 0x0F80) << 2) | ((c & 1) << 4) | ((c & 2) << 7));
}

void decode_type(uint16_t type, uint16_t& method, StunClass& cls) {
  method = static_cast<uint16_t>((type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2));
  cls = static_cast<StunClass>(((type >> 4) & 1) | ((type >> 7) & 2));
}

size_t padded(size_t n) {
  return (n + 3) & ~size_t{3};
}

void set_length(Bytes& raw, size_t body) {
  raw[2] = static_cast<std::byte>(body >> 8);
  raw[3] = static_cast<std::byte>(body);
}

}  // namespace

StunError stun_error(StunErrorKind kind) {
  switch (kind) {
    case StunErrorKind::AttributeNotFound:
      return {kind, "attribute not found"};
    case StunErrorKind::AttributeSizeInvalid:
      return {kind, "attribute size is invalid"};
    case StunErrorKind::IntegrityMismatch:
      return {kind, "integrity check failed"};
    case StunErrorKind::FingerprintMismatch:
      return {kind, "fingerprint check failed"};
    case StunErrorKind::TooLarge:
      return {kind, "STUN message too large"};
    case StunErrorKind::Decode:
      break;
  }
  return {StunErrorKind::Decode, "malformed STUN message"};
}

StunError stun_decode_error(std::string text) {
  return {StunErrorKind::Decode, std::move(text)};
}

Result<TransactionId, std::string> TransactionId::random(CryptoProvider& crypto) {
  TransactionId id;
  auto r = crypto.fill_random(std::as_writable_bytes(std::span(id.bytes)));
  if (!r)
    return Err{r.error()};
  return id;
}

std::string TransactionId::hex() const {
  std::string out;
  for (uint8_t b : bytes)
    out += fmt::format("{:02x}", b);
  return out;
}

std::string TransactionId::debug_text() const {
  return fmt::format("TransactionId([{}])", fmt::join(bytes, ", "));
}

StunMessage::StunMessage(uint16_t method, StunClass cls, TransactionId id)
    : method_(method), cls_(cls), id_(id) {
  ByteWriter w(raw_);
  w.u16(encode_type(method, cls));
  w.u16(0);
  w.u32(kStunMagicCookie);
  w.bytes(std::as_bytes(std::span(id.bytes)));
}

bool StunMessage::looks_like_stun(ByteSpan bytes) {
  if (bytes.size() < kStunHeaderSize)
    return false;
  if ((static_cast<uint8_t>(bytes[0]) & 0xC0) != 0)
    return false;
  ByteReader r(bytes.subspan(4, 4));
  return r.u32() == kStunMagicCookie;
}

Result<StunMessage, StunError> StunMessage::decode(ByteSpan bytes) {
  ByteReader r(bytes);
  auto type = r.u16();
  auto length = r.u16();
  auto cookie = r.u32();
  auto id = r.take(12);
  if (!type || !length || !cookie || !id)
    return Err{stun_decode_error("STUN message too short")};
  if ((*type & 0xC000) != 0)
    return Err{stun_decode_error("not a STUN message")};
  if (*cookie != kStunMagicCookie)
    return Err{stun_decode_error("bad STUN magic cookie")};
  if (*length % 4 != 0)
    return Err{stun_decode_error("STUN length not a multiple of 4")};
  if (r.remaining() != *length)
    return Err{stun_decode_error("STUN length does not match")};

  StunMessage m;
  decode_type(*type, m.method_, m.cls_);
  std::memcpy(m.id_.bytes.data(), id->data(), 12);
  m.raw_.assign(bytes.begin(), bytes.end());

  bool after_integrity = false;
  while (!r.empty()) {
    size_t offset = r.position();
    auto at = r.u16();
    auto alen = r.u16();
    if (!at || !alen)
      return Err{stun_decode_error("truncated STUN attribute header")};
    auto value = r.take(*alen);
    if (!value)
      return Err{stun_decode_error("truncated STUN attribute")};
    if (!r.skip(padded(*alen) - *alen))
      return Err{stun_decode_error("truncated STUN padding")};
    if (*at == kAttrFingerprint) {
      if (!r.empty())
        return Err{stun_decode_error("FINGERPRINT is not the last attribute")};
      if (*alen != 4)
        return Err{stun_error(StunErrorKind::AttributeSizeInvalid)};
      // CRC over everything before the attribute, with the length as sent (which covers it).
      uint32_t crc = stun_crc32(bytes.first(offset)) ^ kFingerprintXor;
      ByteReader v(*value);
      if (v.u32() != crc)
        return Err{stun_error(StunErrorKind::FingerprintMismatch)};
    } else if (after_integrity && *at != kAttrMessageIntegritySha256) {
      continue;  // section 14.5: ignored
    }
    if (*at == kAttrMessageIntegrity || *at == kAttrMessageIntegritySha256)
      after_integrity = true;
    m.attributes_.push_back(StunAttribute{*at, Bytes(value->begin(), value->end()), offset});
  }
  return m;
}

const StunAttribute* StunMessage::find(uint16_t type) const {
  for (const auto& a : attributes_)
    if (a.type == type)
      return &a;
  return nullptr;
}

Result<void, StunError> StunMessage::append_attribute(uint16_t type, ByteSpan value) {
  size_t body = raw_.size() - kStunHeaderSize;
  if (value.size() > 0xFFFF || body + 4 + padded(value.size()) > kMaxBody)
    return Err{stun_error(StunErrorKind::TooLarge)};
  size_t offset = raw_.size();
  ByteWriter w(raw_);
  w.u16(type);
  w.u16(static_cast<uint16_t>(value.size()));
  w.bytes(value);
  w.zeros(padded(value.size()) - value.size());
  set_length(raw_, raw_.size() - kStunHeaderSize);
  attributes_.push_back(StunAttribute{type, Bytes(value.begin(), value.end()), offset});
  return Ok{};
}

Result<void, StunError> StunMessage::add(uint16_t type, ByteSpan value) {
  return append_attribute(type, value);
}

Result<void, StunError> StunMessage::add_u32(uint16_t type, uint32_t value) {
  Bytes b;
  ByteWriter(b).u32(value);
  return add(type, b);
}

Result<void, StunError> StunMessage::add_u64(uint16_t type, uint64_t value) {
  Bytes b;
  ByteWriter(b).u64(value);
  return add(type, b);
}

Result<void, StunError> StunMessage::add_message_integrity(CryptoProvider& crypto, ByteSpan key) {
  // Section 14.5: the HMAC covers the message up to the attribute, with a length that already
  // counts the 24 bytes of MESSAGE-INTEGRITY.
  size_t body = raw_.size() - kStunHeaderSize;
  if (body + 24 > kMaxBody)
    return Err{stun_error(StunErrorKind::TooLarge)};
  set_length(raw_, body + 24);
  Sha1Digest mac = crypto.hmac_sha1(key, raw_);
  set_length(raw_, body);
  return append_attribute(kAttrMessageIntegrity, mac);
}

Result<void, StunError> StunMessage::add_fingerprint() {
  size_t body = raw_.size() - kStunHeaderSize;
  if (body + 8 > kMaxBody)
    return Err{stun_error(StunErrorKind::TooLarge)};
  set_length(raw_, body + 8);
  uint32_t crc = stun_crc32(raw_) ^ kFingerprintXor;
  set_length(raw_, body);
  return add_u32(kAttrFingerprint, crc);
}

Result<void, StunError> StunMessage::check_integrity(CryptoProvider& crypto, ByteSpan key) const {
  const StunAttribute* sha256 = find(kAttrMessageIntegritySha256);
  const StunAttribute* sha1 = find(kAttrMessageIntegrity);
  const StunAttribute* attr = sha256 ? sha256 : sha1;
  if (!attr)
    return Err{stun_error(StunErrorKind::AttributeNotFound)};
  size_t vlen = attr->value.size();
  if (attr == sha1 && vlen != 20)
    return Err{stun_error(StunErrorKind::AttributeSizeInvalid)};
  // Section 14.6: SHA-256 values may be truncated to a multiple of 4, at least 16 bytes.
  if (attr == sha256 && (vlen < 16 || vlen > 32 || vlen % 4 != 0))
    return Err{stun_error(StunErrorKind::AttributeSizeInvalid)};
  if (attr->offset < kStunHeaderSize || attr->offset > raw_.size())
    return Err{stun_error(StunErrorKind::IntegrityMismatch)};
  Bytes covered(raw_.begin(), raw_.begin() + static_cast<ptrdiff_t>(attr->offset));
  set_length(covered, attr->offset - kStunHeaderSize + 4 + padded(vlen));
  bool equal;
  if (attr == sha256) {
    Sha256Digest mac = crypto.hmac_sha256(key, covered);
    equal = CRYPTO_memcmp(mac.data(), attr->value.data(), vlen) == 0;
  } else {
    Sha1Digest mac = crypto.hmac_sha1(key, covered);
    equal = CRYPTO_memcmp(mac.data(), attr->value.data(), vlen) == 0;
  }
  if (!equal)
    return Err{stun_error(StunErrorKind::IntegrityMismatch)};
  return Ok{};
}

std::string_view stun_class_text(StunClass cls) {
  switch (cls) {
    case StunClass::Request:
      return "request";
    case StunClass::Indication:
      return "indication";
    case StunClass::SuccessResponse:
      return "success response";
    case StunClass::ErrorResponse:
      return "error response";
  }
  return "unknown";
}

std::string stun_method_text(uint16_t method) {
  switch (method) {
    case kMethodBinding:
      return "Binding";
    case kMethodAllocate:
      return "Allocate";
    case kMethodRefresh:
      return "Refresh";
    case kMethodSend:
      return "Send";
    case kMethodData:
      return "Data";
    case kMethodCreatePermission:
      return "CreatePermission";
    case kMethodChannelBind:
      return "ChannelBind";
  }
  return fmt::format("0x{:x}", method);
}

uint32_t stun_crc32(ByteSpan data) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k)
        c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (std::byte b : data)
    crc = table[(crc ^ static_cast<uint8_t>(b)) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

}  // namespace kestrovan::rtc
