// The primitives against known answers: RFC 5869 (HKDF), RFC 4231 (HMAC) and McGrew and Viega's
// GCM test cases for AES-256 with a 96-bit IV.
#include "pin/pin_crypto.h"

#include <gtest/gtest.h>

#include <sstream>

#include "pin/testing/test_hex.h"

namespace kestrovan::pin {
namespace {

using testing::counting;
using testing::hex;
using testing::repeated;
using testing::text_bytes;
using testing::unhex;

TEST(HkdfSha256, MatchesRfc5869TestCases) {
  struct Case {
    const char* name;
    std::vector<uint8_t> ikm, salt, info;
    size_t length;
    const char* okm;
  };
  const Case cases[] = {
      {"A.1 basic", repeated(0x0b, 22), counting(0x00, 0x0c), counting(0xf0, 0xf9), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"A.2 long inputs", counting(0x00, 0x4f), counting(0x60, 0xaf), counting(0xb0, 0xff), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65"
       "e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      // No salt: the extract step keys HMAC with HashLen zero bytes, as every key here is made.
      {"A.3 no salt, no info",
       repeated(0x0b, 22),
       {},
       {},
       42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex(hkdf_sha256(c.ikm, c.salt, c.info, c.length)), c.okm) << c.name;
  }
  // An explicit salt of 32 zero bytes is the same as none.
  EXPECT_EQ(hex(hkdf_sha256(repeated(0x0b, 22), repeated(0, 32), {}, 42)), cases[2].okm);
}

TEST(HmacSha256, MatchesRfc4231TestCases) {
  const std::string long_key_text =
      "This is a test using a larger than block-size key and a larger than block-size data. The "
      "key needs to be hashed before being used by the HMAC algorithm.";
  struct Case {
    const char* name;
    std::vector<uint8_t> key, data;
    const char* mac;
  };
  const Case cases[] = {
      {"4.2", repeated(0x0b, 20), unhex("4869205468657265"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"4.3", unhex("4a656665"), text_bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"4.4", repeated(0xaa, 20), repeated(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4.5", counting(0x01, 0x19), repeated(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"4.7", repeated(0xaa, 131),
       text_bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"4.8", repeated(0xaa, 131), text_bytes(long_key_text),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex(hmac_sha256_parts(c.key, {c.data})), c.mac) << c.name;
    // Split anywhere, the parts are one message.
    const ByteView data(c.data);
    EXPECT_EQ(hex(hmac_sha256_parts(c.key, {data.first(3), data.subspan(3)})), c.mac) << c.name;
  }
}

TEST(Aes256Gcm, MatchesMcGrewViegaCasesWithA96BitIv) {
  const auto key = unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const auto iv = unhex("cafebabefacedbaddecaf888");
  const auto plain = unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6"
      "b525b16aedf5aa0de657ba637b391aafd255");
  struct Case {
    const char* name;
    std::vector<uint8_t> key, iv, aad, plain;
    const char* sealed;  // ciphertext, then the tag
  };
  const Case cases[] = {
      {"13", repeated(0, 32), repeated(0, 12), {}, {}, "530f8afbc74536b9a963b4f1c4cb738b"},
      {"14",
       repeated(0, 32),
       repeated(0, 12),
       {},
       repeated(0, 16),
       "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {"15",
       key,
       iv,
       {},
       plain,
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056"
       "828838c5f61e6393ba7a0abcc9f662898015adb094dac5d93471bdec1a502270e3cc6c"},
      {"16", key, iv, unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2"),
       std::vector<uint8_t>(plain.begin(), plain.begin() + 60),
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056"
       "828838c5f61e6393ba7a0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const Case& c : cases) {
    const auto sealed = aes256gcm_seal(c.key, c.iv, c.aad, c.plain);
    EXPECT_EQ(hex(sealed), c.sealed) << c.name;
    auto opened = aes256gcm_open(c.key, c.iv, c.aad, sealed);
    ASSERT_TRUE(opened) << c.name;
    EXPECT_EQ(hex(*opened), hex(c.plain)) << c.name;
    // Any flipped bit, in the ciphertext or the tag, and the associated data, is refused.
    for (size_t i = 0; i < sealed.size(); i += 7) {
      auto bad = sealed;
      bad[i] ^= 0x01;
      EXPECT_FALSE(aes256gcm_open(c.key, c.iv, c.aad, bad)) << c.name << " byte " << i;
    }
    EXPECT_FALSE(aes256gcm_open(c.key, c.iv, unhex("00"), sealed)) << c.name;
  }
  EXPECT_FALSE(aes256gcm_open(repeated(0, 32), repeated(0, 12), {}, repeated(0, 15)));
}

TEST(CtEqual, ComparesLengthsFirstThenEveryByte) {
  const auto a = repeated(7, 32);
  auto b = a;
  EXPECT_TRUE(ct_equal(a, b));
  b[31] ^= 1;
  EXPECT_FALSE(ct_equal(a, b));
  EXPECT_FALSE(ct_equal(a, ByteView(a).first(31)));
  EXPECT_FALSE(ct_equal(ByteView(a).first(31), a));
  EXPECT_TRUE(ct_equal({}, {}));
}

TEST(PutField, WritesTheLengthLittleEndianThenTheBytes) {
  std::vector<uint8_t> out;
  put_field(out, bytes_of("server"));
  EXPECT_EQ(hex(out), "0600000000000000736572766572");
  out.clear();
  put_field(out, repeated(1, 0x0102));
  EXPECT_EQ(hex(ByteView(out).first(8)), "0201000000000000");
  EXPECT_EQ(out.size(), 8u + 0x0102);
}

TEST(SecretBytes, MovingLeavesNothingBehindAndDebugHidesTheValue) {
  SecretBytes a(repeated(9, 32));
  SecretBytes b = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT: the moved-from state is the point
  EXPECT_EQ(b.size(), 32u);
  std::ostringstream out;
  out << b;
  EXPECT_EQ(out.str(), "SecretBytes(..)");
}

}  // namespace
}  // namespace kestrovan::pin
