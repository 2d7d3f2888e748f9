#include "rtc/dtls_fingerprint.h"

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "rtc/dtls_certificate.h"

namespace kestrovan::rtc {
namespace {

std::string pairs(int n, const char* pair = "ab") {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += (i ? ":" : "") + std::string(pair);
  return out;
}

TEST(DtlsFingerprint, ParsesAndNormalises) {
  auto f = DtlsFingerprint::parse("SHA-256 " + pairs(32, "aB"));
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(f->algorithm, FingerprintAlgorithm::Sha256);
  EXPECT_EQ(f->text(), "sha-256 " + pairs(32, "AB"));
  auto again = DtlsFingerprint::parse(f->text());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *f);
  EXPECT_TRUE(DtlsFingerprint::parse("sha-1 " + pairs(20)).ok());
  EXPECT_TRUE(DtlsFingerprint::parse("sha-512 " + pairs(64)).ok());
}

TEST(DtlsFingerprint, RefusesMalformedValues) {
  const std::string cases[] = {
      "",
      "sha-256",
      "sha-256 ",
      " sha-256 " + pairs(32),
      "sha-256  " + pairs(32),
      "sha-256 " + pairs(31),
      "sha-256 " + pairs(33),
      "sha-256 " + pairs(32) + ":",
      "sha-256 :" + pairs(32),
      "sha-256 " + pairs(16) + "::" + pairs(16),
      "sha-256 " + pairs(31) + ":a",
      "sha-256 " + pairs(31) + ":ag",
      "sha-256 " + pairs(32) + " ",
      "md5 " + pairs(16),
      "sha-3 " + pairs(32),
  };
  for (const auto& c : cases)
    EXPECT_FALSE(DtlsFingerprint::parse(c).ok()) << '"' << c << '"';
}

TEST(DtlsFingerprint, CertificateMatchUsesTheStrongestHashOffered) {
  auto cert = DtlsCertificate::generate(platform::ManualClock().system_now());
  auto other = DtlsCertificate::generate(platform::ManualClock().system_now());
  auto sha1 = cert->fingerprint(FingerprintAlgorithm::Sha1);
  auto sha256 = cert->fingerprint(FingerprintAlgorithm::Sha256);
  auto wrong256 = other->fingerprint(FingerprintAlgorithm::Sha256);
  EXPECT_TRUE(certificate_matches(cert->der(), {sha256}));
  EXPECT_TRUE(certificate_matches(cert->der(), {wrong256, sha256}));
  EXPECT_TRUE(certificate_matches(cert->der(), {sha1}));
  // A right SHA-1 does not rescue a wrong SHA-256: only the strongest set counts.
  EXPECT_FALSE(certificate_matches(cert->der(), {sha1, wrong256}));
  EXPECT_FALSE(certificate_matches(cert->der(), {}));
  EXPECT_EQ(cert->sdp_fingerprint().rfind("sha-256 ", 0), 0u);
  EXPECT_EQ(cert->sdp_fingerprint().size(), 8u + 32 * 3 - 1);
}

}  // namespace
}  // namespace kestrovan::rtc
