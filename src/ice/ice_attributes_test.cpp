#include "ice/ice_attributes.h"

#include <gtest/gtest.h>

#include "ice/testing/ice_test_util.h"
#include "rtc/testing/stun_test_util.h"

namespace kestrovan::ice {
namespace {

using rtc::StunClass;
using rtc::StunMessage;


TEST(IceAttributes, ReadRules) {
  StunMessage m(rtc::kMethodBinding, StunClass::Request, {});
  EXPECT_EQ(read_priority(m).error().text, "attribute not found");
  ASSERT_TRUE(m.add(rtc::kAttrPriority, rtc::testing::hex("7eff")).ok());
  EXPECT_EQ(read_priority(m).error().text, "attribute size is invalid");

  StunMessage two(rtc::kMethodBinding, StunClass::Request, {});
  ASSERT_TRUE(two.add(rtc::kAttrPriority, rtc::testing::hex("7effffff")).ok());
  ASSERT_TRUE(add_priority(two, 5).ok());
  EXPECT_EQ(*read_priority(two), 2130706431u) << "the first of two";

  StunMessage uc(rtc::kMethodBinding, StunClass::Request, {});
  EXPECT_FALSE(use_candidate_present(uc));
  ASSERT_TRUE(uc.add(rtc::kAttrUseCandidate, rtc::testing::hex("01020304")).ok());
  EXPECT_TRUE(use_candidate_present(uc));
  ASSERT_TRUE(add_ice_controlling(uc, 0x0102030405060708u).ok());
  EXPECT_EQ(*read_ice_controlling(uc), 0x0102030405060708u);
  EXPECT_EQ(read_ice_controlled(uc).error().kind, IceErrorKind::ErrAttributeNotFound);
}

TEST(IceAttributes, SampleRequestCarriesItsIceAttributesAndVerifies) {
  // RFC 5769 section 2.1.
  auto bytes = rtc::testing::hex(
      "000100582112a442b7e7a701bc34d686fa87dfae802200105354554e20746573742063"
      "6c69656e74002400046e0001ff80290008932ff9b151263b36000600096576746a3a6836"
      "7659202020000800149aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a280280004e57a3bcf");
  auto m = StunMessage::decode(bytes);
  ASSERT_TRUE(m.ok()) << m.error().text;
  EXPECT_EQ(*read_priority(*m), 0x6e0001ffu);
  EXPECT_EQ(*read_ice_controlled(*m), 0x932ff9b151263b36u);
  EXPECT_FALSE(use_candidate_present(*m));
  EXPECT_TRUE(
      m->check_integrity(*rtc::openssl_crypto_provider(), as_bytes("VOkJxbRl1RmTxUk/WvJxBt")).ok());
}

TEST(IceAttributes, TieBreakerAndLettersFromTheRandomSource) {
  testing::ScriptedCrypto crypto;
  crypto.script = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  EXPECT_EQ(*generate_tie_breaker(crypto), 0x0102030405060708u);

  crypto.script = {0, 51, 52, 207, 208, 255};
  crypto.script.resize(64, 208);  // the rest of the buffer is skipped
  EXPECT_EQ(*generate_credential_letters(crypto, 4), "aZaZ");

  auto ufrag = *generate_credential_letters(crypto, 16);
  auto pwd = *generate_credential_letters(crypto, 32);
  EXPECT_EQ(ufrag.size(), 16u);
  EXPECT_EQ(pwd.size(), 32u);
  for (char c : ufrag + pwd)
    EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(c))) << c;

  crypto.fail = true;
  EXPECT_EQ(generate_tie_breaker(crypto).error().text, "crypto: no entropy");
  EXPECT_EQ(generate_credential_letters(crypto, 3).error().kind, IceErrorKind::Crypto);
}

}  // namespace
}  // namespace kestrovan::ice
