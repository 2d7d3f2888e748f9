#include "rtc/stun_message.h"

#include <gtest/gtest.h>

#include "rtc/stun_attributes.h"
#include "rtc/testing/stun_test_util.h"

namespace kestrovan::rtc {
namespace {

using testing::hex;

// RFC 5769 section 2.1: Binding request with SOFTWARE, PRIORITY, ICE-CONTROLLED, USERNAME
// "evtj:h6vY" (padded with spaces), MESSAGE-INTEGRITY and FINGERPRINT.
const Bytes kSampleRequest =
    hex("00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
        "80 22 00 10 53 54 55 4e 20 74 65 73 74 20 63 6c 69 65 6e 74"
        "00 24 00 04 6e 00 01 ff 80 29 00 08 93 2f f9 b1 51 26 3b 36"
        "00 06 00 09 65 76 74 6a 3a 68 36 76 59 20 20 20"
        "00 08 00 14 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2"
        "80 28 00 04 e5 7a 3b cf");
// Section 2.2: IPv4 success response, XOR-MAPPED-ADDRESS 192.0.2.1:32853.
const Bytes kSampleV4Response =
    hex("01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
        "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
        "00 20 00 08 00 01 a1 47 e1 12 a6 43"
        "00 08 00 14 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7"
        "80 28 00 04 c0 7d 4c 96");
// Section 2.3: IPv6 success response, [2001:db8:1234:5678:11:2233:4455:6677]:32853.
const Bytes kSampleV6Response =
    hex("01 01 00 48 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
        "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
        "00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9"
        "00 08 00 14 a3 82 95 4e 4b e6 7b f1 17 84 c9 7c 82 92 c2 75 bf e3 ed 41"
        "80 28 00 04 c8 fb 0b 4c");
// Section 2.4: request with long-term credentials (katakana user name, realm example.org, the
// password "TheMatrIX" after SASLprep), no FINGERPRINT.
const Bytes kSampleLongTerm =
    hex("00 01 00 60 21 12 a4 42 78 ad 34 33 c6 ad 72 c0 29 da 41 2e"
        "00 06 00 12 e3 83 9e e3 83 88 e3 83 aa e3 83 83 e3 82 af e3 82 b9 00 00"
        "00 15 00 1c 66 2f 2f 34 39 39 6b 39 35 34 64 36 4f 4c 33 34 6f 4c 39 46 53 54 76 79 36 34 "
        "73 41"
        "00 14 00 0b 65 78 61 6d 70 6c 65 2e 6f 72 67 00"
        "00 08 00 14 f6 70 24 65 6d d6 4a 3e 02 b8 e0 71 2e 85 c9 a2 8c a8 96 66");
constexpr std::string_view kSamplePassword = "VOkJxbRl1RmTxUk/WvJxBt";

TEST(StunMessage, SampleRequestDecodesAndVerifies) {
  auto crypto = openssl_crypto_provider();
  auto m = StunMessage::decode(kSampleRequest);
  ASSERT_TRUE(m.ok()) << m.error().text;
  EXPECT_EQ(m->method(), kMethodBinding);
  EXPECT_EQ(m->cls(), StunClass::Request);
  EXPECT_EQ(*read_text(*m, kAttrSoftware), "STUN test client");
  EXPECT_EQ(*read_text(*m, kAttrUsername), "evtj:h6vY");
  EXPECT_EQ(*read_u32(*m, kAttrPriority), 0x6e0001ffu);
  ByteReader tie(m->find(kAttrIceControlled)->value);
  EXPECT_EQ(tie.u64(), 0x932ff9b151263b36u);
  EXPECT_TRUE(m->check_integrity(*crypto, as_bytes(kSamplePassword)).ok());
  auto wrong = m->check_integrity(*crypto, as_bytes("VOkJxbRl1RmTxUk/WvJxBu"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text, "integrity check failed");
}

TEST(StunMessage, SampleResponsesGiveTheirMappedAddresses) {
  auto crypto = openssl_crypto_provider();
  struct Case {
    const Bytes* bytes;
    std::string_view address;
  } cases[] = {
      {&kSampleV4Response, "192.0.2.1:32853"},
      {&kSampleV6Response, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"},
  };
  for (const auto& c : cases) {
    auto m = StunMessage::decode(*c.bytes);
    ASSERT_TRUE(m.ok()) << m.error().text;
    EXPECT_EQ(m->cls(), StunClass::SuccessResponse);
    auto mapped = read_xor_address(*m, kAttrXorMappedAddress);
    ASSERT_TRUE(mapped.ok());
    EXPECT_EQ(mapped->to_string(), c.address);
    EXPECT_TRUE(m->check_integrity(*crypto, as_bytes(kSamplePassword)).ok());
  }
}

TEST(StunMessage, LongTermSampleVerifiesWithTheMd5Key) {
  auto crypto = openssl_crypto_provider();
  auto m = StunMessage::decode(kSampleLongTerm);
  ASSERT_TRUE(m.ok()) << m.error().text;
  std::string user = *read_text(*m, kAttrUsername);
  EXPECT_EQ(user, "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9");
  EXPECT_EQ(*read_text(*m, kAttrRealm), "example.org");
  auto key = long_term_key(user, "example.org", "TheMatrIX");
  EXPECT_TRUE(m->check_integrity(*crypto, std::as_bytes(std::span(key))).ok());
}

TEST(StunMessage, BuiltMessageRoundTripsAndTheXorAddressMatchesTheSample) {
  auto crypto = openssl_crypto_provider();
  TransactionId id;
  std::memcpy(id.bytes.data(), kSampleV4Response.data() + 8, 12);
  StunMessage m(kMethodBinding, StunClass::SuccessResponse, id);
  auto v4 = SocketAddress::parse("192.0.2.1:32853");
  ASSERT_TRUE(add_xor_address(m, kAttrXorMappedAddress, *v4).ok());
  // The XOR-MAPPED-ADDRESS attribute as RFC 5769 writes it.
  EXPECT_TRUE(std::equal(m.bytes().begin() + 20, m.bytes().end(), kSampleV4Response.begin() + 36));
  auto v6 = SocketAddress::parse("[2001:db8::5]:9");
  ASSERT_TRUE(add_xor_address(m, kAttrXorPeerAddress, *v6).ok());
  ASSERT_TRUE(add_error_code(m, 438).ok());
  ASSERT_TRUE(m.add_text(kAttrUsername, "abc").ok());
  ASSERT_TRUE(m.add_message_integrity(*crypto, as_bytes("secret")).ok());
  ASSERT_TRUE(m.add_fingerprint().ok());

  auto d = StunMessage::decode(m.bytes());
  ASSERT_TRUE(d.ok()) << d.error().text;
  EXPECT_EQ(d->transaction_id(), id);
  EXPECT_EQ(read_xor_address(*d, kAttrXorPeerAddress)->to_string(), "[2001:db8::5]:9");
  EXPECT_EQ(read_error_code(*d)->code, 438);
  EXPECT_EQ(read_error_code(*d)->reason, "Stale Nonce");
  EXPECT_TRUE(d->check_integrity(*crypto, as_bytes("secret")).ok());
  EXPECT_FALSE(d->check_integrity(*crypto, as_bytes("secreT")).ok());

  Bytes corrupted = m.bytes();
  corrupted[30] ^= std::byte{1};
  auto bad = StunMessage::decode(corrupted);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, StunErrorKind::FingerprintMismatch);
}

TEST(StunMessage, AttributesAfterIntegrityAreIgnored) {
  auto crypto = openssl_crypto_provider();
  StunMessage m(kMethodBinding, StunClass::Request, TransactionId{});
  ASSERT_TRUE(m.add_message_integrity(*crypto, as_bytes("pw")).ok());
  ASSERT_TRUE(m.add_text(kAttrUsername, "injected").ok());
  auto d = StunMessage::decode(m.bytes());
  ASSERT_TRUE(d.ok());
  EXPECT_FALSE(d->has(kAttrUsername));
  EXPECT_TRUE(d->check_integrity(*crypto, as_bytes("pw")).ok());
}

TEST(StunMessage, MalformedBytesAreRefused) {
  struct Case {
    std::string_view name;
    Bytes bytes;
  } cases[] = {
      {"short header", hex("00 01 00 00 21 12 a4 42 00 00")},
      {"top bits set", hex("c0 01 00 00 21 12 a4 42 000000000000000000000000")},
      {"bad cookie", hex("00 01 00 00 21 12 a4 43 000000000000000000000000")},
      {"length not multiple of 4", hex("00 01 00 02 21 12 a4 42 000000000000000000000000 0000")},
      {"length beyond data", hex("00 01 00 08 21 12 a4 42 000000000000000000000000 0006 0004")},
      {"attribute overruns", hex("00 01 00 04 21 12 a4 42 000000000000000000000000 0006 0008")},
      {"padding missing",
       hex("00 01 00 08 21 12 a4 42 000000000000000000000000 0006 0005 61626364")},
      {"fingerprint not last", hex("00 01 00 10 21 12 a4 42 000000000000000000000000 8028 0004 "
                                   "00000000 0006 0000 00000000")},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(StunMessage::decode(c.bytes).ok()) << c.name;
  }
  EXPECT_FALSE(StunMessage::looks_like_stun(hex("00 01 00 00 21 12 a4 42 0000000000000000000000")));
  EXPECT_TRUE(StunMessage::looks_like_stun(kSampleRequest));
}

TEST(StunMessage, AttributeReadersCheckSizes) {
  StunMessage m(kMethodBinding, StunClass::Request, TransactionId{});
  ASSERT_TRUE(m.add(kAttrPriority, hex("7e ff")).ok());
  ASSERT_TRUE(m.add(kAttrXorMappedAddress, hex("00 01 00 01 02")).ok());
  EXPECT_EQ(read_u32(m, kAttrPriority).error().text, "attribute size is invalid");
  EXPECT_EQ(read_u32(m, kAttrLifetime).error().text, "attribute not found");
  EXPECT_FALSE(read_xor_address(m, kAttrXorMappedAddress).ok());
}

TEST(StunMessage, TransactionIdTexts) {
  TransactionId id;
  for (uint8_t i = 0; i < 12; ++i)
    id.bytes[i] = static_cast<uint8_t>(i + 1);
  EXPECT_EQ(id.debug_text(), "TransactionId([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12])");
  EXPECT_EQ(id.hex(), "0102030405060708090a0b0c");
}

}  // namespace
}  // namespace kestrovan::rtc
