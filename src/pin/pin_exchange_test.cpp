#include "pin/pin_exchange.h"

#include <gtest/gtest.h>

#include <sstream>

#include "pin/pin_crypto.h"
#include "pin/remember.h"
#include "pin/testing/test_hex.h"

namespace kestrovan::pin {
namespace {

using testing::hex;
using testing::repeated;
using testing::unhex;

// RFC 9382 Appendix B, SPAKE2-P256-SHA256-HKDF-HMAC, no associated data.
struct RfcVector {
  const char* a;
  const char* b;
  const char* w;
  const char* x;
  const char* pa;
  const char* y;
  const char* pb;
  const char* k;
  const char* ke;
  const char* ka;
  const char* kca;
  const char* kcb;
  const char* ca;
  const char* cb;
};
const RfcVector kRfcVectors[] = {
    {"server", "client", "2ee57912099d31560b3a44b1184b9b4866e904c49d12ac5042c97dca461b1a5f",
     "43dd0fd7215bdcb482879fca3220c6a968e66d70b1356cac18bb26c84a78d729",
     "04a56fa807caaa53a4d28dbb9853b9815c61a411118a6fe516a8798434751470f9010153ac33d0d5f2047ffdb1a3"
     "e42c9b4e6be662766e1eeb4116988ede5f912c",
     "dcb60106f276b02606d8ef0a328c02e4b629f84f89786af5befb0bc75b6e66be",
     "0406557e482bd03097ad0cbaa5df82115460d951e3451962f1eaf4367a420676d09857ccbc522686c83d1852abfa"
     "8ed6e4a1155cf8f1543ceca528afb591a1e0b7",
     "0412af7e89717850671913e6b469ace67bd90a4df8ce45c2af19010175e37eed69f75897996d539356e2fa6a406d"
     "528501f907e04d97515fbe83db277b715d3325",
     "0e0672dc86f8e45565d338b0540abe69", "15bdf72e2b35b5c9e5663168e960a91b",
     "00c12546835755c86d8c0db7851ae86f", "a9fa3406c3b781b93d804485430ca27a",
     "58ad4aa88e0b60d5061eb6b5dd93e80d9c4f00d127c65b3b35b1b5281fee38f0",
     "d3e2e547f1ae04f2dbdbf0fc4b79f8ecff2dff314b5d32fe9fcef2fb26dc459b"},
    {"", "client", "0548d8729f730589e579b0475a582c1608138ddf7054b73b5381c7e883e2efae",
     "403abbe3b1b4b9ba17e3032849759d723939a27a27b9d921c500edde18ed654b",
     "04a897b769e681c62ac1c2357319a3d363f610839c4477720d24cbe32f5fd85f44fb92ba966578c1b712be696249"
     "8834078262caa5b441ecfa9d4a9485720e918a",
     "903023b6598908936ea7c929bd761af6039577a9c3f9581064187c3049d87065",
     "04e0f816fd1c35e22065d5556215c097e799390d16661c386e0ecc84593974a61b881a8c82327687d05018629"
     "70c64565560cb5671f696048050ca66ca5f8cc7fc",
     "048f83ec9f6e4f87cc6f9dc740bdc2769725f923364f01c84148c049a39a735ebda82eac03e00112fd6a5710682"
     "767cff5361f7e819e53d8d3c3a2922e0d837aa6",
     "642f05c473c2cd79909f9a841e2f30a7", "0bf89b18180af97353ba198789c2b963",
     "c6be376fc7cd1301fd0a13adf3e7bffd", "b7243f4ae60440a49b3f8cab3c1fba07",
     "47d29e6666af1b7dd450d571233085d7a9866e4d49d2645e2df975489521232b",
     "3313c5cefc361d27fb16847a91c2a73b766ffa90a4839122a9b70a2f6bd1d6df"},
    {"server", "", "626e0cdc7b14c9db3e52a0b1b3a768c98e37852d5db30febe0497b14eae8c254",
     "07adb3db6bc623d3399726bfdbfd3d15a58ea776ab8a308b00392621291f9633",
     "04f88fb71c99bfffaea370966b7eb99cd4be0ff1a7d335caac4211c4afd855e2e15a873b298503ad8ba1d9cbb9"
     "a392d2ba309b48bfd7879aefd0f2cea6009763b0",
     "b6a4fc8dbb629d4ba51d6f91ed1532cf87adec98f25dd153a75accafafedec16",
     "040c269d6be017dccb15182ac6bfcd9e2a14de019dd587eaf4bdfd353f031101e7cca177f8eb362a6e83e7d5e7"
     "29c0732e1b528879c086f39ba0f31a9661bd34db",
     "0445ee233b8ecb51ebd6e7da3f307e88a1616bae2166121221fdc0dadb986afaf3ec8a988dc9c626fa3b99f58a"
     "7ca7c9b844bb3e8dd9554aafc5b53813504c1cbe",
     "005184ff460da2ce59062c87733c299c", "3521297d736598fc0a1127600efa1afb",
     "f3da53604f0aeecea5a33be7bddf6edf", "9e3f86848736f159bd92b6e107ec6799",
     "bc9f9bbe99f26d0b2260e6456e05a86196a3307ec6663a18bf6ac825736533b2",
     "c2370e1bf813b086dff0d834e74425a06e6390f48f5411900276dcccc5a297ec"},
    {"", "", "7bf46c454b4c1b25799527d896508afd5fc62ef4ec59db1efb49113063d70cca",
     "8cef65df64bb2d0f83540c53632de911b5b24b3eab6cc74a97609fd659e95473",
     "04a65b367a3f613cf9f0654b1b28a1e3a8a40387956c8ba6063e8658563890f46ca1ef6a676598889fc28de295"
     "0ab8120b79a5ef1ea4c9f44bc98f585634b46d66",
     "d7a66f64074a84652d8d623a92e20c9675c61cb5b4f6a0063e4648a2fdc02d53",
     "04589f13218822710d98d8b2123a079041052d9941b9cf88c6617ddb2fcc0494662eea8ba6b64692dc318250030"
     "c6af045cb738bc81ba35b043c3dcb46adf6f58d",
     "041a3c03d51b452537ca2a1fea6110353c6d5ed483c4f0f86f4492ca3f378d40a994b4477f93c64d928edbbcd3e"
     "85a7c709b7ea73ee97986ce3d1438e135543772",
     "fc6374762ba5cf11f4b2caa08b2cd1b9", "907ae0e26e8d6234318d91583cd74c86",
     "5dbd2f477166b7fb6d61febbd77a5563", "7689b4654407a5faeffdc8f18359d8a3",
     "dfb4db8d48ae5a675963ea5e6c19d98d4ea028d8e898dad96ea19a80ade95dca",
     "d0f0609d1613138d354f7e95f19fb556bf52d751947241e8c7118df5ef0ae175"},
};

W w_of(std::string_view hex_text) {
  auto w = w_from_bytes(unhex(hex_text));
  CHECK(w.ok());
  return std::move(*w);
}

Scalar scalar_of(std::string_view hex_text) {
  auto scalar = Scalar::from_bytes(unhex(hex_text));
  CHECK(scalar);
  return std::move(*scalar);
}

void expect_same_keys(const SessionKeys& a, const SessionKeys& b) {
  ASSERT_TRUE(a.remember && b.remember);
  EXPECT_EQ(hex(a.remember->request), hex(b.remember->request));
  EXPECT_EQ(hex(a.remember->grant), hex(b.remember->grant));
  EXPECT_EQ(hex(a.binding), hex(b.binding));
}

TEST(PinExchange, BothSidesMatchRfc9382Vectors) {
  for (const RfcVector& v : kRfcVectors) {
    SCOPED_TRACE(std::string("A=") + v.a + " B=" + v.b);
    const W w = w_of(v.w);
    const Identities ids = identities_from_bytes(bytes_of(v.a), bytes_of(v.b));

    const ExchangeA a = exchange_start_a(w, ids, {}, scalar_of(v.x));
    EXPECT_EQ(hex(a.pa()), v.pa);
    auto b = exchange_respond_b(w, ids, {}, a.pa(), scalar_of(v.y));
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_EQ(hex(b->pb()), v.pb);
    EXPECT_EQ(hex(b->cb()), v.cb);

    // The key schedule from K as the RFC gives it.
    auto k = decode_share(unhex(v.k));
    ASSERT_TRUE(k.ok());
    auto schedule = derive_confirmation_keys(ids, {}, unhex(v.pa), unhex(v.pb), k->get(), w);
    ASSERT_TRUE(schedule.ok());
    EXPECT_EQ(hex(schedule->k), v.k);
    EXPECT_EQ(schedule->tt.size(), ids.a.size() + ids.b.size() + 275);
    EXPECT_EQ(hex(schedule->ke), v.ke);
    EXPECT_EQ(hex(schedule->ka), v.ka);
    EXPECT_EQ(hex(schedule->kca), v.kca);
    EXPECT_EQ(hex(schedule->kcb), v.kcb);
    EXPECT_EQ(hex(schedule->ca), v.ca);
    EXPECT_EQ(hex(schedule->cb), v.cb);

    auto finished_a = exchange_finish_a(a, b->pb(), b->cb());
    ASSERT_TRUE(finished_a.ok()) << finished_a.error();
    EXPECT_EQ(hex(finished_a->ca), v.ca);
    auto ca_only = confirmation_of_a(a, b->pb());
    ASSERT_TRUE(ca_only.ok());
    EXPECT_EQ(hex(*ca_only), v.ca);

    auto keys_b = exchange_finish_b(std::move(*b), finished_a->ca);
    ASSERT_TRUE(keys_b.ok()) << keys_b.error();
    expect_same_keys(finished_a->keys, *keys_b);
    expect_same_keys(*keys_b, session_keys_from_ke(unhex(v.ke)));
    EXPECT_EQ(hex(keys_b->binding), hex(binding_key_from_ke(unhex(v.ke))));
    EXPECT_EQ(hex(keys_b->binding), hex(derive_key(unhex(v.ke), "dtls-bind")));
    EXPECT_EQ(hex(keys_b->remember->request),
              hex(derive_key(unhex(v.ke), "Kestrovan remember request")));
    EXPECT_EQ(hex(keys_b->remember->grant),
              hex(derive_key(unhex(v.ke), "Kestrovan remember grant")));
  }
}

TEST(PinExchange, PointsMAndNDecodeFromTheirCompressedForms) {
  EXPECT_EQ(hex(encode_point(point_m().get())).substr(2, 64), std::string(kPointMHex.substr(2)));
  EXPECT_EQ(hex(encode_point(point_n().get())).substr(2, 64), std::string(kPointNHex.substr(2)));
}

// A run on real associated data: session, app and salt.
struct ExchangeFixture {
  Identities ids =
      exchange_identities("viewer-7",
                          *protocol::Uuid::parse("6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f"));
  PinContext context{*protocol::Uuid::parse("0a1b2c3d-4e5f-4061-8273-8495a6b7c8d9"), 42,
                     repeated(0x5a, 16)};
  W w = *stretch_w();
  static Result<W, PinAuthError> stretch_w() { return w_from_bytes(repeated(0x11, 32)); }
};

TEST(PinExchange, AWrongPinOrContextFailsTheConfirmationOnBothSides) {
  const ExchangeFixture run;
  const auto aad = pin_transcript(run.context);
  struct Case {
    const char* name;
    W phone_w;
    Identities phone_ids;
    std::vector<uint8_t> phone_aad;
  };
  PinContext other_salt = run.context;
  other_salt.salt.back() ^= 1;
  PinContext other_app = run.context;
  other_app.app_id = 43;
  PinContext other_session = run.context;
  other_session.session_id.bytes[15] ^= 1;
  Case cases[] = {
      {"another PIN", w_of(std::string(64, '2')), run.ids, aad},
      {"the salt changed", run.w, run.ids, pin_transcript(other_salt)},
      {"another app", run.w, run.ids, pin_transcript(other_app)},
      {"another session", run.w, run.ids, pin_transcript(other_session)},
      {"another viewer", run.w,
       exchange_identities("viewer-8",
                           *protocol::Uuid::parse("6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f")),
       aad},
  };
  for (Case& c : cases) {
    const ExchangeA a = exchange_start_a(c.phone_w, c.phone_ids, c.phone_aad, Scalar::random());
    auto b = exchange_respond_b(run.w, run.ids, aad, a.pa(), Scalar::random());
    ASSERT_TRUE(b.ok()) << c.name;
    auto at_phone = exchange_finish_a(a, b->pb(), b->cb());
    ASSERT_FALSE(at_phone.ok()) << c.name;
    EXPECT_EQ(at_phone.error().kind(), PinAuthErrorKind::Confirm) << c.name;
    // The phone sends its cA anyway.
    auto ca = confirmation_of_a(a, b->pb());
    ASSERT_TRUE(ca.ok());
    auto at_pc = exchange_finish_b(std::move(*b), *ca);
    ASSERT_FALSE(at_pc.ok()) << c.name;
    EXPECT_EQ(at_pc.error().text(), "confirmation does not match") << c.name;
  }
}

TEST(PinExchange, RefusesSharesThatAreNotUncompressedPointsOnTheCurve) {
  const auto good = unhex(kRfcVectors[0].pa);
  auto off_curve = good;
  off_curve.back() ^= 1;
  auto compressed = std::vector<uint8_t>(good.begin(), good.begin() + 33);
  compressed[0] = 0x02 | (good.back() & 1);
  auto compressed_other = compressed;
  compressed_other[0] ^= 1;
  auto hybrid = good;
  hybrid[0] = 0x06 | (good.back() & 1);
  auto x_above_p = good;
  std::fill(x_above_p.begin() + 1, x_above_p.begin() + 33, 0xff);
  struct Case {
    const char* name;
    std::vector<uint8_t> share;
  };
  const Case cases[] = {
      {"compressed", compressed},
      {"compressed, other sign", compressed_other},
      {"64 bytes without 0x04", std::vector<uint8_t>(good.begin() + 1, good.end())},
      {"off the curve", off_curve},
      {"hybrid form", hybrid},
      {"x not below p", x_above_p},
      {"0x04 and zeros", repeated(0, 65)},
      {"the single byte 0x00", {0x00}},
      {"66 bytes",
       [&] {
         auto s = good;
         s.push_back(0);
         return s;
       }()},
      {"empty", {}},
  };
  const ExchangeFixture run;
  for (const Case& c : cases) {
    auto point = decode_share(c.share);
    ASSERT_FALSE(point.ok()) << c.name;
    EXPECT_EQ(point.error().kind(), PinAuthErrorKind::InvalidPoint) << c.name;
    auto b = exchange_respond_b(run.w, run.ids, {}, c.share, Scalar::random());
    ASSERT_FALSE(b.ok()) << c.name;
    EXPECT_EQ(b.error().text(), "not a valid point") << c.name;
  }
  EXPECT_TRUE(decode_share(good).ok());
}

TEST(PinExchange, AShareThatCancelsTheBlindingGivesNoKey) {
  // pA = w·M makes pA − w·M the identity, so K is the identity.
  const ExchangeFixture run;
  const auto m = point_m();
  const auto blinded = encode_point(spake_share(repeated(0, 32), m.get(), run.w.bytes()).get());
  auto b = exchange_respond_b(run.w, run.ids, {}, blinded, Scalar::random());
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().kind(), PinAuthErrorKind::InvalidPoint);
}

TEST(PinExchange, ConfirmationOfAnotherLengthOrAReplayIsRefused) {
  const ExchangeFixture run;
  const auto aad = pin_transcript(run.context);
  const ExchangeA a = exchange_start_a(run.w, run.ids, aad, Scalar::random());
  auto first = exchange_respond_b(run.w, run.ids, aad, a.pa(), Scalar::random());
  ASSERT_TRUE(first.ok());
  auto finished = exchange_finish_a(a, first->pb(), first->cb());
  ASSERT_TRUE(finished.ok());
  const std::vector<uint8_t>& ca = finished->ca;

  for (size_t length : {0u, 31u, 33u, 64u}) {
    auto copy = exchange_respond_b(run.w, run.ids, aad, a.pa(), Scalar::random());
    ASSERT_TRUE(copy.ok());
    std::vector<uint8_t> other(ca);
    other.resize(length, 0);
    auto keys = exchange_finish_b(std::move(*copy), other);
    ASSERT_FALSE(keys.ok()) << length;
    EXPECT_EQ(keys.error().kind(), PinAuthErrorKind::Confirm) << length;
  }

  // A failed check consumes the exchange: the right cA afterwards finds nothing to match.
  std::vector<uint8_t> wrong(ca);
  wrong[0] ^= 1;
  EXPECT_FALSE(exchange_finish_b(std::move(*first), wrong).ok());
  auto replay = exchange_finish_b(std::move(*first), ca);  // NOLINT: use after move on purpose
  ASSERT_FALSE(replay.ok());
  EXPECT_EQ(replay.error().kind(), PinAuthErrorKind::Confirm);

  // A replayed pA and cA against a new y: the PC's share changes, so the old cA fails.
  auto fresh = exchange_respond_b(run.w, run.ids, aad, a.pa(), Scalar::random());
  ASSERT_TRUE(fresh.ok());
  EXPECT_FALSE(exchange_finish_b(std::move(*fresh), ca).ok());
}

TEST(PinTranscript, WritesTheFieldsOfTheContextInOrder) {
  PinContext context{*protocol::Uuid::parse("0A1B2C3D-4E5F-4061-8273-8495A6B7C8D9"),
                     0,
                     {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4}};
  std::vector<uint8_t> expected;
  put_field(expected, bytes_of("Kestrovan PIN v1"));
  put_field(expected, bytes_of("server"));
  put_field(expected, bytes_of("0a1b2c3d-4e5f-4061-8273-8495a6b7c8d9"));
  put_field(expected, bytes_of("0"));
  put_field(expected, context.salt);
  EXPECT_EQ(hex(pin_transcript(context)), hex(expected));
  EXPECT_EQ(pin_transcript(context).size(), 8u + 16 + 8 + 6 + 8 + 36 + 8 + 1 + 8 + 8);

  context.app_id = UINT64_MAX;
  const auto aad = pin_transcript(context);
  const std::string digits(aad.begin() + 8 + 16 + 8 + 6 + 8 + 36 + 8,
                           aad.begin() + 8 + 16 + 8 + 6 + 8 + 36 + 8 + 20);
  EXPECT_EQ(digits, "18446744073709551615");

  const Identities ids = exchange_identities(
      "phone-1", *protocol::Uuid::parse("6F1C2D3E-4A5B-4C6D-8E7F-9A0B1C2D3E4F"));
  EXPECT_EQ(std::string(ids.a.begin(), ids.a.end()), "phone:phone-1");
  EXPECT_EQ(std::string(ids.b.begin(), ids.b.end()), "pc:6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f");
}

TEST(PinExchange, DebugFormsHideKeys) {
  std::ostringstream out;
  out << session_keys_from_ke(repeated(1, 16));
  EXPECT_EQ(out.str(), "SessionKeys(..)");
  struct Case {
    PinAuthError error;
    const char* debug;
    const char* text;
  };
  const Case cases[] = {
      {PinAuthError(PinAuthErrorKind::InvalidPoint), "InvalidPoint", "not a valid point"},
      {PinAuthError(PinAuthErrorKind::Confirm), "Confirm", "confirmation does not match"},
      {PinAuthError(PinAuthErrorKind::Bind), "Bind", "DTLS binding does not match"},
      {PinAuthError(PinAuthErrorKind::NoFingerprint), "NoFingerprint",
       "no a=fingerprint in the SDP"},
      {PinAuthError::sdp("a NUL"), "Sdp(a NUL)", "the SDP's DTLS fingerprint is ambiguous: a NUL"},
      {PinAuthError(PinAuthErrorKind::InvalidW), "InvalidW", "not a valid w"},
      {PinAuthError(PinAuthErrorKind::Salt), "Salt", "salt too short"},
      {PinAuthError(PinAuthErrorKind::Encoding), "Encoding", "malformed bytes"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.text(), c.text);
  }
}

TEST(Scalar, TakesOnlyValuesInOneToOrder) {
  EXPECT_FALSE(Scalar::from_bytes(repeated(0, 32)));
  EXPECT_FALSE(Scalar::from_bytes(repeated(0xff, 32)));
  EXPECT_FALSE(Scalar::from_bytes(repeated(1, 31)));
  EXPECT_TRUE(Scalar::from_bytes(repeated(1, 32)));
  EXPECT_EQ(Scalar::random().bytes().size(), 32u);
}

}  // namespace
}  // namespace kestrovan::pin
