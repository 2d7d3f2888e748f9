#include "rtc/srtp_session.h"

#include <gtest/gtest.h>

namespace kestrovan::rtc {
namespace {

Bytes key_salt(SrtpProfile profile, uint8_t fill) {
  return Bytes(srtp_master_key_size(profile) + srtp_master_salt_size(profile), std::byte{fill});
}

// A minimal RTP packet: V=2, PT 96, the given sequence number, timestamp 0, SSRC 0x11223344.
Bytes rtp(uint16_t seq, std::string_view payload = "payload") {
  Bytes p;
  ByteWriter w(p);
  w.u8(0x80);
  w.u8(96);
  w.u16(seq);
  w.u32(0);
  w.u32(0x11223344);
  w.text(payload);
  return p;
}

// RTCP receiver report without blocks: V=2, RC 0, PT 201, length 1, SSRC.
Bytes rtcp() {
  return {std::byte{0x80}, std::byte{201},  std::byte{0},    std::byte{1},
          std::byte{0x55}, std::byte{0x66}, std::byte{0x77}, std::byte{0x88}};
}

struct Sessions {
  explicit Sessions(SrtpProfile profile) {
    a = SrtpSession::create(profile, key_salt(profile, 1), key_salt(profile, 2)).value();
    b = SrtpSession::create(profile, key_salt(profile, 2), key_salt(profile, 1)).value();
  }
  std::unique_ptr<SrtpSession> a, b;
};

constexpr SrtpProfile kProfiles[] = {SrtpProfile::Aes128CmSha1_80, SrtpProfile::Aes128CmSha1_32,
                                     SrtpProfile::AeadAes128Gcm, SrtpProfile::AeadAes256Gcm};

TEST(SrtpSession, RoundTripsRtpAndRtcpForEveryProfile) {
  for (auto profile : kProfiles) {
    SCOPED_TRACE(std::string(srtp_profile_name(profile)));
    Sessions s(profile);
    Bytes packet = rtp(1);
    const Bytes plain = packet;
    ASSERT_TRUE(s.a->protect_rtp(packet).ok());
    EXPECT_GT(packet.size(), plain.size());
    EXPECT_NE(Bytes(packet.begin() + 12, packet.begin() + plain.size()),
              Bytes(plain.begin() + 12, plain.end()));
    ASSERT_TRUE(s.b->unprotect_rtp(packet).ok());
    EXPECT_EQ(packet, plain);

    Bytes report = rtcp();
    ASSERT_TRUE(s.b->protect_rtcp(report).ok());
    ASSERT_TRUE(s.a->unprotect_rtcp(report).ok());
    EXPECT_EQ(report, rtcp());
  }
}

TEST(SrtpSession, RefusesTamperedReplayedAndForeignPackets) {
  for (auto profile : kProfiles) {
    SCOPED_TRACE(std::string(srtp_profile_name(profile)));
    Sessions s(profile);
    Bytes packet = rtp(7);
    ASSERT_TRUE(s.a->protect_rtp(packet).ok());

    Bytes tampered = packet;
    tampered[14] ^= std::byte{1};
    auto r = s.b->unprotect_rtp(tampered);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), SrtpError::Authentication);

    Bytes first = packet;
    ASSERT_TRUE(s.b->unprotect_rtp(first).ok());
    Bytes again = packet;
    r = s.b->unprotect_rtp(again);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), SrtpError::Replay);

    // Its own outbound packets are not readable with its inbound key.
    Bytes own = rtp(8);
    ASSERT_TRUE(s.a->protect_rtp(own).ok());
    EXPECT_FALSE(s.a->unprotect_rtp(own).ok());
  }
}

TEST(SrtpSession, RefusesShortPacketsAndWrongKeySizes) {
  Sessions s(SrtpProfile::AeadAes128Gcm);
  Bytes tiny(5, std::byte{0x80});
  EXPECT_EQ(s.b->unprotect_rtp(tiny).error(), SrtpError::Malformed);
  EXPECT_EQ(s.a->protect_rtcp(tiny).error(), SrtpError::Malformed);
  Bytes v1 = rtp(1);
  v1[0] = std::byte{0x40};
  EXPECT_EQ(s.b->unprotect_rtp(v1).error(), SrtpError::Malformed);
  EXPECT_FALSE(SrtpSession::create(SrtpProfile::AeadAes128Gcm, Bytes(16), Bytes(28)).ok());
}

TEST(SrtpSession, RetransmissionOfTheSamePacketIsAllowedOutbound) {
  Sessions s(SrtpProfile::Aes128CmSha1_80);
  Bytes first = rtp(3), second = rtp(3);
  ASSERT_TRUE(s.a->protect_rtp(first).ok());
  EXPECT_TRUE(s.a->protect_rtp(second).ok());
}

}  // namespace
}  // namespace kestrovan::rtc
