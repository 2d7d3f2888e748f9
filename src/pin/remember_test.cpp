#include "pin/remember.h"

#include <gtest/gtest.h>

#include <sstream>

#include "pin/pin_crypto.h"
#include "pin/testing/test_hex.h"

namespace kestrovan::pin {
namespace {

using testing::hex;
using testing::repeated;

SessionKeys exchange_keys() {
  return session_keys_from_ke(repeated(0x3c, 16));
}

Credential credential_of(uint8_t fill) {
  Credential credential;
  credential.id.fill(fill);
  credential.secret = SecretBytes(repeated(fill ^ 0xff, 32));
  return credential;
}

TEST(RememberRequest, LabelRulesHoldOnBothSides) {
  const SessionKeys keys = exchange_keys();
  const std::array<uint8_t, 12> zero_nonce{};
  struct Case {
    const char* name;
    std::string label;
    bool ok;
  };
  const Case cases[] = {
      {"64 bytes", std::string(64, 'p'), true},
      {"two-byte characters to 64 bytes", std::string(60, 'a') + "\xc3\xa9\xc3\xa9", true},
      {"U+00A0 after the C1 block",
       "Pixel\xc2\xa0"
       "8",
       true},
      {"65 bytes", std::string(65, 'p'), false},
      {"empty", "", false},
      {"a tab", "my\tphone", false},
      {"U+0085", "my\xc2\x85phone", false},
      {"DEL", "my\x7fphone", false},
      {"invalid UTF-8", "my\xc3phone", false},
      {"an overlong form", "\xc0\xaf", false},
  };
  for (const Case& c : cases) {
    auto sealed = seal_remember_request(keys, c.label);
    EXPECT_EQ(sealed.has_value(), c.ok) << c.name;
    // What a phone that ignores the rules would send is refused on opening.
    const auto forced =
        aes256gcm_seal(keys.remember->request, zero_nonce,
                       bytes_of("Kestrovan remember request v1"), bytes_of(c.label));
    auto opened = open_remember_request(keys, forced);
    if (c.ok) {
      ASSERT_TRUE(opened.ok()) << c.name;
      EXPECT_EQ(*opened, c.label) << c.name;
      EXPECT_EQ(hex(*sealed), hex(forced)) << c.name;
    } else {
      ASSERT_FALSE(opened.ok()) << c.name;
      EXPECT_EQ(opened.error().kind(), PinAuthErrorKind::Encoding) << c.name;
    }
  }
}

TEST(RememberGrant, SealsTheCredentialTo64BytesAndOpensIt) {
  const SessionKeys keys = exchange_keys();
  const Credential credential = credential_of(0x21);
  auto sealed = seal_remember_grant(keys, credential);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 64u);
  auto opened = open_remember_grant(keys, *sealed);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(hex(opened->id), hex(credential.id));
  EXPECT_EQ(hex(opened->secret), hex(credential.secret));

  // A grant of another length under the right key is malformed, not forged.
  const std::array<uint8_t, 12> zero_nonce{};
  const auto short_grant = aes256gcm_seal(keys.remember->grant, zero_nonce,
                                          bytes_of("Kestrovan remember grant v1"), repeated(1, 47));
  auto refused = open_remember_grant(keys, short_grant);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), PinAuthErrorKind::Encoding);
}

TEST(RememberMessages, RefuseTheOtherKeyAForgeryAndASessionWithoutRememberKeys) {
  const SessionKeys keys = exchange_keys();
  const auto request = *seal_remember_request(keys, "Pixel 8");
  const auto grant = *seal_remember_grant(keys, credential_of(3));

  // The request key and the grant key (and their associated data) are not interchangeable.
  SessionKeys swapped = exchange_keys();
  std::swap(swapped.remember->request, swapped.remember->grant);
  auto tampered = request;
  tampered[0] ^= 1;
  const SessionKeys other = session_keys_from_ke(repeated(0x3d, 16));
  SessionKeys by_credential;
  by_credential.binding = SecretBytes(repeated(1, 32));

  const std::pair<const char*, Result<std::string, PinAuthError>> requests[] = {
      {"grant key", open_remember_request(swapped, request)},
      {"tampered", open_remember_request(keys, tampered)},
      {"another session", open_remember_request(other, request)},
      {"no remember keys", open_remember_request(by_credential, request)},
      {"a grant as a request", open_remember_request(keys, grant)},
      {"shorter than a tag", open_remember_request(keys, repeated(0, 15))},
  };
  for (const auto& [name, result] : requests) {
    ASSERT_FALSE(result.ok()) << name;
    EXPECT_EQ(result.error().text(), "confirmation does not match") << name;
  }
  const std::pair<const char*, Result<Credential, PinAuthError>> grants[] = {
      {"request key", open_remember_grant(swapped, grant)},
      {"a request as a grant", open_remember_grant(keys, request)},
      {"no remember keys", open_remember_grant(by_credential, grant)},
  };
  for (const auto& [name, result] : grants) {
    ASSERT_FALSE(result.ok()) << name;
    EXPECT_EQ(result.error().kind(), PinAuthErrorKind::Confirm) << name;
  }
  // A phone admitted by credential cannot be remembered again in that session.
  EXPECT_FALSE(seal_remember_request(by_credential, "Pixel 8"));
  EXPECT_FALSE(seal_remember_grant(by_credential, credential_of(3)));
}

struct CredentialRun {
  Credential credential = credential_of(0x44);
  Identities ids = identities_from_bytes(bytes_of("phone:v1"), bytes_of("pc:s1"));
  std::vector<uint8_t> aad = repeated(0xa5, 40);
  std::vector<uint8_t> phone_nonce = repeated(0x01, 32);
  std::vector<uint8_t> pc_nonce = repeated(0x02, 32);
};

TEST(CredentialProof, PhoneAndPcAgreeOnTheBindingKeyWithoutRememberKeys) {
  const CredentialRun run;
  const PhoneCredentialState phone =
      start_phone_credential(run.credential, run.ids, run.aad, run.phone_nonce);
  const CredentialKey stored = remembered_phone_key(run.credential.secret);
  auto answer = prove_phone_credential(stored, run.ids, run.aad, run.credential.id, run.phone_nonce,
                                       run.pc_nonce);
  ASSERT_TRUE(answer.ok());
  auto finished = finish_phone_credential(phone, answer->pc_nonce, answer->cb);
  ASSERT_TRUE(finished.ok()) << finished.error();
  auto keys = check_phone_confirmation(std::move(*answer), finished->ca);
  ASSERT_TRUE(keys.ok()) << keys.error();
  EXPECT_FALSE(keys->remember);
  EXPECT_FALSE(finished->keys.remember);
  EXPECT_EQ(keys->binding.size(), 32u);
  EXPECT_EQ(hex(keys->binding), hex(finished->keys.binding));

  // The binding key is derive_key(K_main, "dtls-bind") of the transcript.
  const auto transcript = credential_transcript(stored, run.ids, run.aad, run.credential.id,
                                                run.phone_nonce, run.pc_nonce);
  EXPECT_EQ(hex(keys->binding), hex(derive_key(transcript.k_main, "dtls-bind")));
  EXPECT_EQ(hex(finished->ca), hex(transcript.ca));

  // The random-nonce form draws a fresh 32-byte nonce.
  auto drawn = prove_phone_credential(stored, run.ids, run.aad, run.credential.id, run.phone_nonce);
  ASSERT_TRUE(drawn.ok());
  EXPECT_EQ(drawn->pc_nonce.size(), 32u);
  EXPECT_NE(hex(drawn->pc_nonce), hex(run.pc_nonce));
}

TEST(CredentialProof, EveryInputOfTheTranscriptChangesBothConfirmations) {
  const CredentialRun run;
  const CredentialKey key = remembered_phone_key(run.credential.secret);
  const auto base = credential_transcript(key, run.ids, run.aad, run.credential.id, run.phone_nonce,
                                          run.pc_nonce);
  auto flip = [](std::vector<uint8_t> bytes) {
    bytes.back() ^= 1;
    return bytes;
  };
  const std::vector<uint8_t> id(run.credential.id.begin(), run.credential.id.end());
  const Identities other_a = identities_from_bytes(flip(run.ids.a), run.ids.b);
  const Identities other_b = identities_from_bytes(run.ids.a, flip(run.ids.b));
  const CredentialKey other_key{SecretBytes(flip(repeated(7, 32)))};
  const std::pair<const char*, CredentialTranscript> changed[] = {
      {"identity A",
       credential_transcript(key, other_a, run.aad, id, run.phone_nonce, run.pc_nonce)},
      {"identity B",
       credential_transcript(key, other_b, run.aad, id, run.phone_nonce, run.pc_nonce)},
      {"associated data",
       credential_transcript(key, run.ids, flip(run.aad), id, run.phone_nonce, run.pc_nonce)},
      {"id", credential_transcript(key, run.ids, run.aad, flip(id), run.phone_nonce, run.pc_nonce)},
      {"phone nonce",
       credential_transcript(key, run.ids, run.aad, id, flip(run.phone_nonce), run.pc_nonce)},
      {"PC nonce",
       credential_transcript(key, run.ids, run.aad, id, run.phone_nonce, flip(run.pc_nonce))},
      {"key",
       credential_transcript(other_key, run.ids, run.aad, id, run.phone_nonce, run.pc_nonce)},
  };
  for (const auto& [name, transcript] : changed) {
    EXPECT_NE(hex(transcript.ca), hex(base.ca)) << name;
    EXPECT_NE(hex(transcript.cb), hex(base.cb)) << name;
  }
}

TEST(CredentialProof, RefusesWrongLengthsAndConfirmations) {
  const CredentialRun run;
  const CredentialKey key = remembered_phone_key(run.credential.secret);
  struct Case {
    const char* name;
    size_t id_size, nonce_size;
  };
  for (const Case& c : {Case{"15-byte id", 15, 32}, Case{"17-byte id", 17, 32},
                        Case{"31-byte nonce", 16, 31}, Case{"empty nonce", 16, 0}}) {
    auto answer = prove_phone_credential(key, run.ids, run.aad, repeated(1, c.id_size),
                                         repeated(1, c.nonce_size), run.pc_nonce);
    ASSERT_FALSE(answer.ok()) << c.name;
    EXPECT_EQ(answer.error().text(), "malformed bytes") << c.name;
  }

  const PhoneCredentialState phone =
      start_phone_credential(run.credential, run.ids, run.aad, run.phone_nonce);
  auto answer = prove_phone_credential(key, run.ids, run.aad, run.credential.id, run.phone_nonce,
                                       run.pc_nonce);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(finish_phone_credential(phone, repeated(2, 31), answer->cb).error().kind(),
            PinAuthErrorKind::Encoding);
  auto bad_cb = answer->cb;
  bad_cb[5] ^= 1;
  EXPECT_EQ(finish_phone_credential(phone, run.pc_nonce, bad_cb).error().kind(),
            PinAuthErrorKind::Confirm);
  EXPECT_EQ(finish_phone_credential(phone, run.pc_nonce,
                                    std::vector<uint8_t>(answer->cb.begin(), answer->cb.end() - 1))
                .error()
                .kind(),
            PinAuthErrorKind::Confirm);

  // A phone whose stored credential is another one fails at the PC's confirmation check.
  const PhoneCredentialState impostor =
      start_phone_credential(credential_of(0x45), run.ids, run.aad, run.phone_nonce);
  const auto impostor_ca = credential_transcript(impostor.key, impostor.ids, impostor.aad,
                                                 impostor.id, impostor.phone_nonce, run.pc_nonce)
                               .ca;
  auto keys = check_phone_confirmation(std::move(*answer), impostor_ca);
  ASSERT_FALSE(keys.ok());
  EXPECT_EQ(keys.error().kind(), PinAuthErrorKind::Confirm);
}

TEST(Credential, DebugFormsHideTheSecret) {
  std::ostringstream out;
  out << credential_of(1) << ' ' << remembered_phone_key(repeated(1, 32));
  EXPECT_EQ(out.str(), "Credential(..) CredentialKey(..)");
}

}  // namespace
}  // namespace kestrovan::pin
