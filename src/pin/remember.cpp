#include "pin/remember.h"

#include <algorithm>

#include "base/check.h"
#include "base/utf8.h"
#include "pin/pin_crypto.h"

namespace kestrovan::pin {
namespace {

constexpr std::string_view kRequestKeyLabel = "Kestrovan remember request";
constexpr std::string_view kGrantKeyLabel = "Kestrovan remember grant";
constexpr std::string_view kPhoneKeyLabel = "Kestrovan remembered phone key";
constexpr std::string_view kConfirmationKeysLabel = "ConfirmationKeys";
constexpr std::string_view kTranscriptLabel = "Kestrovan remembered phone v1";
constexpr std::string_view kRequestAd = "Kestrovan remember request v1";  // 29 bytes
constexpr std::string_view kGrantAd = "Kestrovan remember grant v1";      // 27 bytes
constexpr size_t kMaxLabelSize = 64;
constexpr size_t kGrantSize = kCredentialIdSize + kCredentialSecretSize;
// Every remember key seals one message only, so a fixed nonce never repeats under a key.
constexpr std::array<uint8_t, 12> kZeroNonce{};

const PinAuthError kConfirm{PinAuthErrorKind::Confirm};
const PinAuthError kEncoding{PinAuthErrorKind::Encoding};

}  // namespace

std::ostream& operator<<(std::ostream& out, const Credential&) {
  return out << "Credential(..)";
}
std::ostream& operator<<(std::ostream& out, const CredentialKey&) {
  return out << "CredentialKey(..)";
}
std::ostream& operator<<(std::ostream& out, const CredentialAnswer&) {
  return out << "CredentialAnswer(..)";
}

SecretBytes derive_key(std::span<const uint8_t> input_key, std::string_view label) {
  return hkdf_sha256(input_key, {}, bytes_of(label), 32);
}

RememberKeys derive_remember_keys(std::span<const uint8_t> ke) {
  return RememberKeys{derive_key(ke, kRequestKeyLabel), derive_key(ke, kGrantKeyLabel)};
}

CredentialKey remembered_phone_key(std::span<const uint8_t> secret) {
  return CredentialKey{derive_key(secret, kPhoneKeyLabel)};
}

bool label_is_acceptable(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabelSize)
    return false;
  for (size_t pos = 0; pos < label.size();) {
    auto code = decode_utf8(label, pos);
    if (!code)
      return false;
    if (code->code < 0x20 || (code->code >= 0x7f && code->code <= 0x9f))
      return false;
    pos += code->length;
  }
  return true;
}

std::optional<std::vector<uint8_t>> seal_remember_request(const SessionKeys& keys,
                                                          std::string_view label) {
  if (!keys.remember || !label_is_acceptable(label))
    return std::nullopt;
  return aes256gcm_seal(keys.remember->request, kZeroNonce, bytes_of(kRequestAd), bytes_of(label));
}

Result<std::string, PinAuthError> open_remember_request(const SessionKeys& keys,
                                                        std::span<const uint8_t> sealed) {
  if (!keys.remember)
    return Err{kConfirm};
  auto plain = aes256gcm_open(keys.remember->request, kZeroNonce, bytes_of(kRequestAd), sealed);
  if (!plain)
    return Err{kConfirm};
  std::string label(plain->span().begin(), plain->span().end());
  if (!label_is_acceptable(label)) {
    OPENSSL_cleanse(label.data(), label.size());
    return Err{kEncoding};
  }
  return label;
}

std::optional<std::vector<uint8_t>> seal_remember_grant(const SessionKeys& keys,
                                                        const Credential& credential) {
  if (!keys.remember)
    return std::nullopt;
  CHECK(credential.secret.size() == kCredentialSecretSize);
  SecretBytes plain(kGrantSize);
  std::copy(credential.id.begin(), credential.id.end(), plain.data());
  std::copy(credential.secret.span().begin(), credential.secret.span().end(),
            plain.data() + kCredentialIdSize);
  return aes256gcm_seal(keys.remember->grant, kZeroNonce, bytes_of(kGrantAd), plain);
}

Result<Credential, PinAuthError> open_remember_grant(const SessionKeys& keys,
                                                     std::span<const uint8_t> sealed) {
  if (!keys.remember)
    return Err{kConfirm};
  auto plain = aes256gcm_open(keys.remember->grant, kZeroNonce, bytes_of(kGrantAd), sealed);
  if (!plain)
    return Err{kConfirm};
  if (plain->size() != kGrantSize)
    return Err{kEncoding};
  Credential credential;
  std::copy_n(plain->data(), kCredentialIdSize, credential.id.begin());
  credential.secret = SecretBytes(plain->span().subspan(kCredentialIdSize));
  return credential;
}

CredentialTranscript credential_transcript(const CredentialKey& key,
                                           const Identities& ids,
                                           std::span<const uint8_t> aad,
                                           std::span<const uint8_t> id,
                                           std::span<const uint8_t> phone_nonce,
                                           std::span<const uint8_t> pc_nonce) {
  CredentialTranscript transcript;
  {
    std::vector<uint8_t> tt;
    put_field(tt, bytes_of(kTranscriptLabel));
    put_field(tt, ids.a);
    put_field(tt, ids.b);
    put_field(tt, aad);
    put_field(tt, id);
    put_field(tt, phone_nonce);
    put_field(tt, pc_nonce);
    transcript.tt = SecretBytes(tt);
    OPENSSL_cleanse(tt.data(), tt.size());
  }
  transcript.k_main = hmac_sha256_parts(key.bytes, {transcript.tt});
  SecretBytes confirmation = derive_key(transcript.k_main, kConfirmationKeysLabel);
  transcript.kca = SecretBytes(confirmation.span().first(16));
  transcript.kcb = SecretBytes(confirmation.span().last(16));
  transcript.ca = hmac_sha256_parts(transcript.kca, {transcript.tt});
  transcript.cb = hmac_sha256_parts(transcript.kcb, {transcript.tt});
  return transcript;
}

Result<CredentialAnswer, PinAuthError> prove_phone_credential(const CredentialKey& key,
                                                              const Identities& ids,
                                                              std::span<const uint8_t> aad,
                                                              std::span<const uint8_t> id,
                                                              std::span<const uint8_t> phone_nonce,
                                                              std::span<const uint8_t> pc_nonce) {
  if (id.size() != kCredentialIdSize || phone_nonce.size() != kCredentialNonceSize)
    return Err{kEncoding};
  CHECK(pc_nonce.size() == kCredentialNonceSize);
  CredentialTranscript transcript = credential_transcript(key, ids, aad, id, phone_nonce, pc_nonce);
  CredentialAnswer answer;
  answer.keys.binding = derive_key(transcript.k_main, kDtlsBindLabel);
  answer.expected_ca = std::move(transcript.ca);
  answer.pc_nonce.assign(pc_nonce.begin(), pc_nonce.end());
  answer.cb.assign(transcript.cb.span().begin(), transcript.cb.span().end());
  return answer;
}

Result<CredentialAnswer, PinAuthError> prove_phone_credential(
    const CredentialKey& key,
    const Identities& ids,
    std::span<const uint8_t> aad,
    std::span<const uint8_t> id,
    std::span<const uint8_t> phone_nonce) {
  const SecretBytes nonce = random_secret(kCredentialNonceSize);
  return prove_phone_credential(key, ids, aad, id, phone_nonce, nonce);
}

Result<SessionKeys, PinAuthError> check_phone_confirmation(CredentialAnswer answer,
                                                           std::span<const uint8_t> ca) {
  if (!ct_equal(ca, answer.expected_ca))
    return Err{kConfirm};
  return std::move(answer.keys);
}

PhoneCredentialState start_phone_credential(const Credential& credential,
                                            const Identities& ids,
                                            std::span<const uint8_t> aad,
                                            std::span<const uint8_t> phone_nonce) {
  CHECK(phone_nonce.size() == kCredentialNonceSize);
  return PhoneCredentialState{ids, std::vector<uint8_t>(aad.begin(), aad.end()),
                              remembered_phone_key(credential.secret), credential.id,
                              std::vector<uint8_t>(phone_nonce.begin(), phone_nonce.end())};
}

PhoneCredentialState start_phone_credential(const Credential& credential,
                                            const Identities& ids,
                                            const PinContext& context,
                                            std::span<const uint8_t> phone_nonce) {
  return start_phone_credential(credential, ids, pin_transcript(context), phone_nonce);
}

Result<FinishedPhoneCredential, PinAuthError> finish_phone_credential(
    const PhoneCredentialState& state,
    std::span<const uint8_t> pc_nonce,
    std::span<const uint8_t> cb) {
  if (pc_nonce.size() != kCredentialNonceSize)
    return Err{kEncoding};
  CredentialTranscript transcript =
      credential_transcript(state.key, state.ids, state.aad, state.id, state.phone_nonce, pc_nonce);
  if (!ct_equal(cb, transcript.cb))
    return Err{kConfirm};
  FinishedPhoneCredential finished;
  finished.ca.assign(transcript.ca.span().begin(), transcript.ca.span().end());
  finished.keys.binding = derive_key(transcript.k_main, kDtlsBindLabel);
  return finished;
}

}  // namespace kestrovan::pin
