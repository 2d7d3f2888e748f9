#include "pin/pin_exchange.h"

#include <string>

#include "base/check.h"
#include "pin/pin_crypto.h"
#include "pin/remember.h"

namespace kestrovan::pin {
namespace {

constexpr std::string_view kAadLabel = "Kestrovan PIN v1";
constexpr std::string_view kAadServer = "server";
constexpr std::string_view kConfirmationKeysInfo = "ConfirmationKeys";
constexpr size_t kHalfKey = 16;  // Ke, Ka, KcA, KcB

std::vector<uint8_t> concat(std::string_view prefix, std::string_view rest) {
  std::vector<uint8_t> out(prefix.begin(), prefix.end());
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

SecretBytes slice(const SecretBytes& bytes, size_t offset, size_t size) {
  return SecretBytes(bytes.span().subspan(offset, size));
}

}  // namespace

Identities exchange_identities(std::string_view viewer_id, const protocol::Uuid& streamer_id) {
  return Identities{concat("phone:", viewer_id), concat("pc:", streamer_id.to_string())};
}

Identities identities_from_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return Identities{{a.begin(), a.end()}, {b.begin(), b.end()}};
}

std::vector<uint8_t> pin_transcript(const PinContext& context) {
  std::vector<uint8_t> out;
  put_field(out, bytes_of(kAadLabel));
  put_field(out, bytes_of(kAadServer));
  put_field(out, bytes_of(context.session_id.to_string()));
  put_field(out, bytes_of(std::to_string(context.app_id)));
  put_field(out, context.salt);
  return out;
}

std::ostream& operator<<(std::ostream& out, const SessionKeys&) {
  return out << "SessionKeys(..)";
}

std::ostream& operator<<(std::ostream& out, const ExchangeB&) {
  return out << "ExchangeB(..)";
}

Result<KeySchedule, PinAuthError> derive_confirmation_keys(const Identities& ids,
                                                           std::span<const uint8_t> aad,
                                                           std::span<const uint8_t> pa,
                                                           std::span<const uint8_t> pb,
                                                           const EC_POINT* k,
                                                           const W& w) {
  if (is_identity(k))
    return Err{PinAuthError(PinAuthErrorKind::InvalidPoint)};
  KeySchedule schedule;
  {
    std::vector<uint8_t> k_bytes = encode_point(k);
    schedule.k = SecretBytes(k_bytes);
    OPENSSL_cleanse(k_bytes.data(), k_bytes.size());
  }
  {
    std::vector<uint8_t> tt;
    tt.reserve(ids.a.size() + ids.b.size() + 6 * 8 + 2 * kShareSize + kShareSize + kScalarSize);
    put_field(tt, ids.a);
    put_field(tt, ids.b);
    put_field(tt, pa);
    put_field(tt, pb);
    put_field(tt, schedule.k);
    put_field(tt, w.bytes());
    schedule.tt = SecretBytes(tt);
    OPENSSL_cleanse(tt.data(), tt.size());
  }
  SecretBytes hash = sha256(schedule.tt);
  schedule.ke = slice(hash, 0, kHalfKey);
  schedule.ka = slice(hash, kHalfKey, kHalfKey);
  std::vector<uint8_t> info(kConfirmationKeysInfo.begin(), kConfirmationKeysInfo.end());
  info.insert(info.end(), aad.begin(), aad.end());
  SecretBytes confirmation_keys = hkdf_sha256(schedule.ka, {}, info, 2 * kHalfKey);
  schedule.kca = slice(confirmation_keys, 0, kHalfKey);
  schedule.kcb = slice(confirmation_keys, kHalfKey, kHalfKey);
  schedule.ca = hmac_sha256_parts(schedule.kca, {schedule.tt});
  schedule.cb = hmac_sha256_parts(schedule.kcb, {schedule.tt});
  return schedule;
}

SessionKeys session_keys_from_ke(std::span<const uint8_t> ke) {
  SessionKeys keys;
  keys.remember = derive_remember_keys(ke);
  keys.binding = binding_key_from_ke(ke);
  return keys;
}

SecretBytes binding_key_from_ke(std::span<const uint8_t> ke) {
  return derive_key(ke, kDtlsBindLabel);
}

Result<ExchangeB, PinAuthError> exchange_respond_b(const W& w,
                                                   const Identities& ids,
                                                   std::span<const uint8_t> aad,
                                                   std::span<const uint8_t> pa,
                                                   const Scalar& y) {
  auto peer = decode_share(pa);
  if (!peer)
    return Err{peer.error()};
  const EcPoint n = point_n();
  const EcPoint m = point_m();
  ExchangeB exchange;
  exchange.pb_ = encode_point(spake_share(y.bytes(), n.get(), w.bytes()).get());
  const EcPoint k = spake_shared_point(y.bytes(), peer->get(), m.get(), w.bytes());
  auto schedule = derive_confirmation_keys(ids, aad, pa, exchange.pb_, k.get(), w);
  if (!schedule)
    return Err{schedule.error()};
  exchange.keys_ = session_keys_from_ke(schedule->ke);
  exchange.expected_ca_ = std::move(schedule->ca);
  exchange.cb_.assign(schedule->cb.span().begin(), schedule->cb.span().end());
  return exchange;
}

Result<SessionKeys, PinAuthError> exchange_finish_b(ExchangeB exchange,
                                                    std::span<const uint8_t> ca) {
  // The exchange is a local copy: whatever happens here, the caller's is gone and this one is
  // wiped on return.
  if (!ct_equal(ca, exchange.expected_ca_))
    return Err{PinAuthError(PinAuthErrorKind::Confirm)};
  return std::move(exchange.keys_);
}

ExchangeA exchange_start_a(const W& w,
                           const Identities& ids,
                           std::span<const uint8_t> aad,
                           const Scalar& x) {
  ExchangeA exchange(ids, std::vector<uint8_t>(aad.begin(), aad.end()), w, x);
  const EcPoint m = point_m();
  exchange.pa_ = encode_point(spake_share(x.bytes(), m.get(), w.bytes()).get());
  return exchange;
}

namespace {

Result<KeySchedule, PinAuthError> schedule_of_a(const Identities& ids,
                                                std::span<const uint8_t> aad,
                                                std::span<const uint8_t> pa,
                                                const W& w,
                                                const Scalar& x,
                                                std::span<const uint8_t> pb) {
  auto peer = decode_share(pb);
  if (!peer)
    return Err{peer.error()};
  const EcPoint n = point_n();
  const EcPoint k = spake_shared_point(x.bytes(), peer->get(), n.get(), w.bytes());
  return derive_confirmation_keys(ids, aad, pa, pb, k.get(), w);
}

}  // namespace

Result<FinishedA, PinAuthError> exchange_finish_a(const ExchangeA& exchange,
                                                  std::span<const uint8_t> pb,
                                                  std::span<const uint8_t> cb) {
  auto schedule =
      schedule_of_a(exchange.ids_, exchange.aad_, exchange.pa_, exchange.w_, exchange.x_, pb);
  if (!schedule)
    return Err{schedule.error()};
  if (!ct_equal(cb, schedule->cb))
    return Err{PinAuthError(PinAuthErrorKind::Confirm)};
  FinishedA finished;
  finished.ca.assign(schedule->ca.span().begin(), schedule->ca.span().end());
  finished.keys = session_keys_from_ke(schedule->ke);
  return finished;
}

Result<std::vector<uint8_t>, PinAuthError> confirmation_of_a(const ExchangeA& exchange,
                                                             std::span<const uint8_t> pb) {
  auto schedule =
      schedule_of_a(exchange.ids_, exchange.aad_, exchange.pa_, exchange.w_, exchange.x_, pb);
  if (!schedule)
    return Err{schedule.error()};
  return std::vector<uint8_t>(schedule->ca.span().begin(), schedule->ca.span().end());
}

}  // namespace kestrovan::pin
