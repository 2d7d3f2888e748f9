#include "ice/ice_attributes.h"

#include <array>

namespace kestrovan::ice {
namespace {

constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
// Bytes of 208 (4 x 52) and above are skipped so that every letter is equally likely.
constexpr uint8_t kLetterLimit = 208;

Result<void, IceError> wrap(Result<void, rtc::StunError> r) {
  if (!r)
    return Err{from_stun_error(r.error())};
  return Ok{};
}

Result<uint64_t, IceError> read_u64(const rtc::StunMessage& m, uint16_t type) {
  const auto* a = m.find(type);
  if (!a)
    return Err{ice_error(IceErrorKind::ErrAttributeNotFound)};
  if (a->value.size() != 8)
    return Err{ice_error(IceErrorKind::ErrAttributeSizeInvalid)};
  ByteReader r(a->value);
  return *r.u64();
}

}  // namespace

IceError from_stun_error(const rtc::StunError& e) {
  switch (e.kind) {
    case rtc::StunErrorKind::AttributeNotFound:
      return ice_error(IceErrorKind::ErrAttributeNotFound);
    case rtc::StunErrorKind::AttributeSizeInvalid:
      return ice_error(IceErrorKind::ErrAttributeSizeInvalid);
    case rtc::StunErrorKind::IntegrityMismatch:
      return ice_error(IceErrorKind::ErrIntegrityMismatch);
    default:
      return ice_error(IceErrorKind::Stun, e.text);
  }
}

std::string_view ice_role_text(IceRole r) {
  switch (r) {
    case IceRole::Controlling:
      return "controlling";
    case IceRole::Controlled:
      return "controlled";
    case IceRole::Unspecified:
      break;
  }
  return "unspecified";
}

Result<void, IceError> add_priority(rtc::StunMessage& m, uint32_t priority) {
  return wrap(m.add_u32(rtc::kAttrPriority, priority));
}

Result<uint32_t, IceError> read_priority(const rtc::StunMessage& m) {
  const auto* a = m.find(rtc::kAttrPriority);
  if (!a)
    return Err{ice_error(IceErrorKind::ErrAttributeNotFound)};
  if (a->value.size() != 4)
    return Err{ice_error(IceErrorKind::ErrAttributeSizeInvalid)};
  ByteReader r(a->value);
  return *r.u32();
}

Result<void, IceError> add_use_candidate(rtc::StunMessage& m) {
  return wrap(m.add(rtc::kAttrUseCandidate, {}));
}

bool use_candidate_present(const rtc::StunMessage& m) {
  return m.has(rtc::kAttrUseCandidate);
}

Result<void, IceError> add_ice_controlling(rtc::StunMessage& m, uint64_t tie_breaker) {
  return wrap(m.add_u64(rtc::kAttrIceControlling, tie_breaker));
}

Result<void, IceError> add_ice_controlled(rtc::StunMessage& m, uint64_t tie_breaker) {
  return wrap(m.add_u64(rtc::kAttrIceControlled, tie_breaker));
}

Result<uint64_t, IceError> read_ice_controlling(const rtc::StunMessage& m) {
  return read_u64(m, rtc::kAttrIceControlling);
}

Result<uint64_t, IceError> read_ice_controlled(const rtc::StunMessage& m) {
  return read_u64(m, rtc::kAttrIceControlled);
}

Result<uint64_t, IceError> generate_tie_breaker(rtc::CryptoProvider& crypto) {
  std::array<std::byte, 8> b{};
  auto r = crypto.fill_random(b);
  if (!r)
    return Err{ice_error(IceErrorKind::Crypto, r.error())};
  ByteReader reader(b);
  return *reader.u64();
}

Result<std::string, IceError> generate_credential_letters(rtc::CryptoProvider& crypto,
                                                          size_t count) {
  std::string out;
  while (out.size() < count) {
    std::array<std::byte, 64> buf{};
    auto r = crypto.fill_random(buf);
    if (!r)
      return Err{ice_error(IceErrorKind::Crypto, r.error())};
    for (std::byte b : buf) {
      if (out.size() >= count)
        break;
      auto v = static_cast<uint8_t>(b);
      if (v >= kLetterLimit)
        continue;
      out += kLetters[v % kLetters.size()];
    }
  }
  return out;
}

}  // namespace kestrovan::ice
