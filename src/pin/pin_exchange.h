// The PIN exchange: SPAKE2 of RFC 9382 over P-256 with SHA-256, HKDF-SHA-256 and HMAC-SHA-256,
// with associated data that ties a run to one session, one requested app and the PIN's salt. The
// phone is side A (point M), the PC side B (point N); both hold the same W. Three messages:
//   phone -> PC  pin_a {v: 1, msg: pA}
//   PC -> phone  pin_b {msg: pB, confirm: cB}
//   phone -> PC  pin_confirm {confirm: cA, remember: optional sealed request}
// A PC that has checked cA holds SessionKeys: the remember keys and the DTLS binding key.
// Pure computations on values; any thread. Every secret here is wiped when released.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "pin/p256.h"
#include "pin/pin_error.h"
#include "pin/pin_rules.h"
#include "pin/secret_bytes.h"
#include "protocol/uuid.h"

namespace kestrovan::pin {

// A = "phone:" + the viewer's id, B = "pc:" + the streamer id.
struct Identities {
  std::vector<uint8_t> a;
  std::vector<uint8_t> b;
};
Identities exchange_identities(std::string_view viewer_id, const protocol::Uuid& streamer_id);
Identities identities_from_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b);

struct PinContext {
  protocol::Uuid session_id;
  uint64_t app_id = 0;
  std::vector<uint8_t> salt;
};

// AAD = LP("Kestrovan PIN v1") LP("server") LP(session id, 36 lower-case) LP(app id in decimal)
// LP(salt). Also the associated data of the remembered-phone credential proof.
std::vector<uint8_t> pin_transcript(const PinContext& context);

struct RememberKeys {
  SecretBytes request;  // 32 bytes
  SecretBytes grant;    // 32 bytes
};

// What a proven exchange (or credential proof) yields. A PIN exchange always makes the remember
// keys; a credential proof does not. Debug form "SessionKeys(..)".
struct SessionKeys {
  std::optional<RememberKeys> remember;
  SecretBytes binding;  // 32 bytes, the DTLS binding key
};
std::ostream& operator<<(std::ostream& out, const SessionKeys& keys);

struct KeySchedule {
  SecretBytes tt;
  SecretBytes ke, ka, kca, kcb;  // 16 bytes each
  SecretBytes ca, cb;            // 32 bytes each
  SecretBytes k;                 // 65 bytes
};

// RFC 9382 section 4: TT = LP(A) LP(B) LP(pA) LP(pB) LP(K) LP(w); Ke || Ka = SHA-256(TT);
// KcA || KcB = HKDF(salt none, Ka, "ConfirmationKeys" || AAD, 32); cA, cB = HMAC(KcA/KcB, TT).
// An identity K is InvalidPoint.
Result<KeySchedule, PinAuthError> derive_confirmation_keys(const Identities& ids,
                                                           std::span<const uint8_t> aad,
                                                           std::span<const uint8_t> pa,
                                                           std::span<const uint8_t> pb,
                                                           const EC_POINT* k,
                                                           const W& w);

SessionKeys session_keys_from_ke(std::span<const uint8_t> ke);
SecretBytes binding_key_from_ke(std::span<const uint8_t> ke);

// The PC's state between pin_b and pin_confirm; used once.
class ExchangeB {
 public:
  ExchangeB(ExchangeB&&) noexcept = default;
  ExchangeB& operator=(ExchangeB&&) noexcept = default;

  const std::vector<uint8_t>& pb() const { return pb_; }  // to send in pin_b
  const std::vector<uint8_t>& cb() const { return cb_; }  // to send in pin_b

 private:
  friend Result<ExchangeB, PinAuthError> exchange_respond_b(const W&,
                                                            const Identities&,
                                                            std::span<const uint8_t>,
                                                            std::span<const uint8_t>,
                                                            const Scalar&);
  friend Result<SessionKeys, PinAuthError> exchange_finish_b(ExchangeB, std::span<const uint8_t>);
  ExchangeB() = default;
  SessionKeys keys_;
  SecretBytes expected_ca_;
  std::vector<uint8_t> pb_;
  std::vector<uint8_t> cb_;
};
std::ostream& operator<<(std::ostream& out, const ExchangeB& exchange);

// Side B: decodes pA (InvalidPoint), pB = y·G + w·N, K = y·(pA − w·M), runs the key schedule.
Result<ExchangeB, PinAuthError> exchange_respond_b(const W& w,
                                                   const Identities& ids,
                                                   std::span<const uint8_t> aad,
                                                   std::span<const uint8_t> pa,
                                                   const Scalar& y);
// Side B: cA must be exactly 32 bytes equal to the expected one (constant time), else Confirm.
// Consumes the exchange whatever the outcome.
Result<SessionKeys, PinAuthError> exchange_finish_b(ExchangeB exchange,
                                                    std::span<const uint8_t> ca);

// The phone's state between pin_a and pin_b (side A; nothing in the streamer runs it).
class ExchangeA {
 public:
  const std::vector<uint8_t>& pa() const { return pa_; }  // to send in pin_a

 private:
  friend ExchangeA exchange_start_a(const W&,
                                    const Identities&,
                                    std::span<const uint8_t>,
                                    const Scalar&);
  friend Result<struct FinishedA, PinAuthError> exchange_finish_a(const ExchangeA&,
                                                                  std::span<const uint8_t>,
                                                                  std::span<const uint8_t>);
  friend Result<std::vector<uint8_t>, PinAuthError> confirmation_of_a(const ExchangeA&,
                                                                      std::span<const uint8_t>);
  ExchangeA(Identities ids, std::vector<uint8_t> aad, W w, Scalar x)
      : ids_(std::move(ids)), aad_(std::move(aad)), w_(std::move(w)), x_(std::move(x)) {}
  Identities ids_;
  std::vector<uint8_t> aad_;
  W w_;
  Scalar x_;
  std::vector<uint8_t> pa_;
};

struct FinishedA {
  std::vector<uint8_t> ca;  // to send in pin_confirm
  SessionKeys keys;
};

// Side A: pA = x·G + w·M.
ExchangeA exchange_start_a(const W& w,
                           const Identities& ids,
                           std::span<const uint8_t> aad,
                           const Scalar& x);
// Side A: decodes pB (InvalidPoint), K = x·(pB − w·N), checks cB (Confirm).
Result<FinishedA, PinAuthError> exchange_finish_a(const ExchangeA& exchange,
                                                  std::span<const uint8_t> pb,
                                                  std::span<const uint8_t> cb);
// Side A's cA without checking cB.
Result<std::vector<uint8_t>, PinAuthError> confirmation_of_a(const ExchangeA& exchange,
                                                             std::span<const uint8_t> pb);

}  // namespace kestrovan::pin
