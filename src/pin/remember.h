// The remembered-phone protocol: the sealed remember request (phone to PC, the phone's label) and
// grant (PC to phone, the credential), the key the PC keeps of a credential, and the credential
// proof that stands in for the PIN exchange for a remembered phone and, like it, yields the DTLS
// binding key. Both roles; the streamer runs the PC's. Pure computations; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "pin/pin_error.h"
#include "pin/pin_exchange.h"
#include "pin/secret_bytes.h"

namespace kestrovan::pin {

inline constexpr std::string_view kDtlsBindLabel = "dtls-bind";
inline constexpr size_t kCredentialIdSize = 16;
inline constexpr size_t kCredentialSecretSize = 32;
inline constexpr size_t kCredentialNonceSize = 32;

// The phone's credential (kept by the phone only). Debug form "Credential(..)".
struct Credential {
  std::array<uint8_t, kCredentialIdSize> id{};
  SecretBytes secret;  // 32 bytes
};
std::ostream& operator<<(std::ostream& out, const Credential& credential);

// What the PC keeps of a credential: 32 bytes derived from its secret. Debug form
// "CredentialKey(..)".
struct CredentialKey {
  SecretBytes bytes;  // 32 bytes
};
std::ostream& operator<<(std::ostream& out, const CredentialKey& key);

// HKDF-SHA-256 with 32 zero bytes as salt, the label as info, 32 bytes out.
SecretBytes derive_key(std::span<const uint8_t> input_key, std::string_view label);
RememberKeys derive_remember_keys(std::span<const uint8_t> ke);
CredentialKey remembered_phone_key(std::span<const uint8_t> secret);

// A label is valid UTF-8 of 1 to 64 bytes without C0 or C1 controls (below U+0020, U+007F-U+009F).
bool label_is_acceptable(std::string_view label);

// AES-256-GCM under the remember keys (nonce 12 zero bytes, each key seals exactly one message).
// Sealing gives none without remember keys (and, for a request, for a label that breaks the label
// rules). Opening without remember keys or with a tag that does not verify is Confirm; a
// plaintext that breaks the label rules, or a grant other than 48 bytes, is Encoding.
std::optional<std::vector<uint8_t>> seal_remember_request(const SessionKeys& keys,
                                                          std::string_view label);
Result<std::string, PinAuthError> open_remember_request(const SessionKeys& keys,
                                                        std::span<const uint8_t> sealed);
std::optional<std::vector<uint8_t>> seal_remember_grant(const SessionKeys& keys,
                                                        const Credential& credential);
Result<Credential, PinAuthError> open_remember_grant(const SessionKeys& keys,
                                                     std::span<const uint8_t> sealed);

struct CredentialTranscript {
  SecretBytes tt;
  SecretBytes k_main;    // 32 bytes
  SecretBytes kca, kcb;  // 16 bytes each
  SecretBytes ca, cb;    // 32 bytes each
};

// TT = LP("Kestrovan remembered phone v1") LP(A) LP(B) LP(AAD) LP(id) LP(phone nonce)
// LP(PC nonce); K_main = HMAC(key, TT); KcA || KcB = derive_key(K_main, "ConfirmationKeys");
// cA, cB = HMAC(KcA/KcB, TT).
CredentialTranscript credential_transcript(const CredentialKey& key,
                                           const Identities& ids,
                                           std::span<const uint8_t> aad,
                                           std::span<const uint8_t> id,
                                           std::span<const uint8_t> phone_nonce,
                                           std::span<const uint8_t> pc_nonce);

// The PC's side between its answer and the phone's confirmation.
struct CredentialAnswer {
  SessionKeys keys;  // the binding key, no remember keys
  SecretBytes expected_ca;
  std::vector<uint8_t> pc_nonce;  // to send
  std::vector<uint8_t> cb;        // to send
};
std::ostream& operator<<(std::ostream& out, const CredentialAnswer& answer);

// PC role. The id must be 16 bytes and the phone's nonce 32, else Encoding.
Result<CredentialAnswer, PinAuthError> prove_phone_credential(const CredentialKey& key,
                                                              const Identities& ids,
                                                              std::span<const uint8_t> aad,
                                                              std::span<const uint8_t> id,
                                                              std::span<const uint8_t> phone_nonce,
                                                              std::span<const uint8_t> pc_nonce);
// The same with a fresh 32-byte nonce of the secure random source.
Result<CredentialAnswer, PinAuthError> prove_phone_credential(const CredentialKey& key,
                                                              const Identities& ids,
                                                              std::span<const uint8_t> aad,
                                                              std::span<const uint8_t> id,
                                                              std::span<const uint8_t> phone_nonce);
// PC role: cA must be 32 bytes equal to the expected one (constant time), else Confirm. Consumes
// the answer either way.
Result<SessionKeys, PinAuthError> check_phone_confirmation(CredentialAnswer answer,
                                                           std::span<const uint8_t> ca);

// The phone's side between its first message and the PC's answer.
struct PhoneCredentialState {
  Identities ids;
  std::vector<uint8_t> aad;
  CredentialKey key;
  std::array<uint8_t, kCredentialIdSize> id{};
  std::vector<uint8_t> phone_nonce;  // 32 bytes
};

// Phone role (nothing in the streamer calls these).
PhoneCredentialState start_phone_credential(const Credential& credential,
                                            const Identities& ids,
                                            std::span<const uint8_t> aad,
                                            std::span<const uint8_t> phone_nonce);
PhoneCredentialState start_phone_credential(const Credential& credential,
                                            const Identities& ids,
                                            const PinContext& context,
                                            std::span<const uint8_t> phone_nonce);
struct FinishedPhoneCredential {
  std::vector<uint8_t> ca;
  SessionKeys keys;
};
// The PC's nonce must be 32 bytes (Encoding); its cB must be 32 bytes equal to ours (Confirm).
Result<FinishedPhoneCredential, PinAuthError> finish_phone_credential(
    const PhoneCredentialState& state,
    std::span<const uint8_t> pc_nonce,
    std::span<const uint8_t> cb);

}  // namespace kestrovan::pin
