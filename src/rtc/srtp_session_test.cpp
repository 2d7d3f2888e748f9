#include "rtc/srtp_session.h"

#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include <string>
#include <vector>

#include "rtc/srtp_aes_cm.h"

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

Bytes hex(std::string_view text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::byte>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

template <size_t N>
Bytes bytes_of(const std::array<uint8_t, N>& a) {
  return Bytes(reinterpret_cast<const std::byte*>(a.data()),
               reinterpret_cast<const std::byte*>(a.data()) + N);
}

// The key derivation example of RFC 3711 appendix B.3.
TEST(SrtpSession, DerivesTheSessionKeysOfTheKnownExample) {
  const auto keys = derive_aes_cm_session_keys(hex("E1F97A0D3E018BE0D64FA32C06DE4139"),
                                               hex("0EC675AD498AFEEBB6960B3AABE6"));
  EXPECT_EQ(bytes_of(keys.cipher_key), hex("C61E7A93744F39EE10734AFE3FF7A087"));
  EXPECT_EQ(bytes_of(keys.cipher_salt), hex("30CBBC08863D8C85D49DB34A9AE1"));
  EXPECT_EQ(bytes_of(keys.auth_key), hex("CEBE321F6FF7716B6FD4AB49AF256A156D38BAA4"));
}

// libsrtp's own sender, keyed and set up as the session's outbound context.
struct LibsrtpSender {
  LibsrtpSender(SrtpProfile profile, const Bytes& key_salt) {
    srtp_policy_t policy{};
    if (profile == SrtpProfile::Aes128CmSha1_80)
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    else
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    policy.ssrc.type = ssrc_any_outbound;
    Bytes key = key_salt;
    policy.key = reinterpret_cast<unsigned char*>(key.data());
    policy.window_size = 1024;
    policy.allow_repeat_tx = 1;
    EXPECT_EQ(srtp_create(&ctx, &policy), srtp_err_status_ok);
  }
  ~LibsrtpSender() { srtp_dealloc(ctx); }
  // The sealed packet, or nothing where libsrtp refuses it.
  std::optional<Bytes> protect(Bytes packet) {
    const int plain = static_cast<int>(packet.size());
    packet.resize(packet.size() + SRTP_MAX_TRAILER_LEN);
    int len = plain;
    if (srtp_protect(ctx, packet.data(), &len) != srtp_err_status_ok)
      return std::nullopt;
    packet.resize(static_cast<size_t>(len));
    return packet;
  }
  srtp_t ctx = nullptr;
};

// An RTP packet with the given CSRC count, optionally a header extension of `ext_words` words,
// and a payload of `payload` bytes.
Bytes rtp_with(uint32_t ssrc,
               uint16_t seq,
               size_t csrcs,
               std::optional<uint16_t> ext_words,
               size_t payload) {
  Bytes p;
  ByteWriter w(p);
  w.u8(static_cast<uint8_t>(0x80 | (ext_words ? 0x10 : 0) | csrcs));
  w.u8(0x80 | 96);
  w.u16(seq);
  w.u32(seq * 3000u);
  w.u32(ssrc);
  for (size_t i = 0; i < csrcs; ++i)
    w.u32(0xC0000000u + static_cast<uint32_t>(i));
  if (ext_words) {
    w.u16(0xBEDE);
    w.u16(*ext_words);
    for (uint16_t i = 0; i < *ext_words; ++i)
      w.u32(0x10AA0000u + i);
  }
  for (size_t i = 0; i < payload; ++i)
    w.u8(static_cast<uint8_t>(i * 7 + seq));
  return p;
}

// Our outbound AES-CM packets are libsrtp's, byte for byte: payloads of every length around
// the cipher's block, CSRCs and header extensions, two streams, a sequence number wrapping (the
// roll-over counter in the tag), resends of earlier packets, and one too old to resend.
TEST(SrtpSession, AesCmPacketsAreThoseOfLibsrtp) {
  for (auto profile : {SrtpProfile::Aes128CmSha1_80, SrtpProfile::Aes128CmSha1_32}) {
    SCOPED_TRACE(std::string(srtp_profile_name(profile)));
    Bytes master;
    for (int i = 0; i < 30; ++i)
      master.push_back(static_cast<std::byte>(i * 13 + 5));
    auto ours = SrtpSession::create(profile, master, key_salt(profile, 9)).value();
    LibsrtpSender reference(profile, master);
    struct Send {
      uint32_t ssrc;
      uint16_t seq;
      size_t csrcs;
      std::optional<uint16_t> ext;
      size_t payload;
    };
    std::vector<Send> sends;
    const size_t sizes[] = {0, 1, 15, 16, 17, 31, 33, 1200};
    uint16_t seq = 65'520;  // past the first half: the counter of a later packet may roll over
    for (int i = 0; i < 40; ++i, ++seq)
      sends.push_back({0x11223344, seq, size_t(i % 3),
                       i % 4 ? std::optional<uint16_t>(i % 3) : std::nullopt,
                       sizes[i % std::size(sizes)]});
    // A second stream from a low number, a resend after the wrap, and a late first send.
    for (uint16_t s : {uint16_t{3}, uint16_t{4}, uint16_t{6}})
      sends.push_back({0x55667788, s, 0, std::nullopt, 100});
    sends.push_back({0x11223344, 65'530, 0, std::nullopt, 1200});
    sends.push_back({0x55667788, 5, 1, uint16_t{1}, 64});
    // Over 1,024 numbers ahead, then back to the start: too old for both.
    sends.push_back({0x55667788, 2'000, 0, std::nullopt, 10});
    sends.push_back({0x55667788, 4, 0, std::nullopt, 100});
    for (const auto& s : sends) {
      SCOPED_TRACE(testing::Message() << "ssrc " << s.ssrc << " seq " << s.seq);
      const Bytes plain = rtp_with(s.ssrc, s.seq, s.csrcs, s.ext, s.payload);
      const auto expected = reference.protect(plain);
      Bytes packet = plain;
      const auto r = ours->protect_rtp(packet);
      ASSERT_EQ(r.ok(), expected.has_value());
      if (!r.ok()) {
        EXPECT_EQ(r.error(), SrtpError::Replay);
        continue;
      }
      EXPECT_EQ(packet, *expected);
    }
  }
}

TEST(SrtpSession, AesCmRefusesTruncatedHeaders) {
  auto s =
      SrtpSession::create(SrtpProfile::Aes128CmSha1_80, key_salt(SrtpProfile::Aes128CmSha1_80, 1),
                          key_salt(SrtpProfile::Aes128CmSha1_80, 2))
          .value();
  Bytes csrcs_missing = rtp_with(1, 1, 0, std::nullopt, 4);
  csrcs_missing[0] = std::byte{0x82};  // two CSRCs announced, four bytes there
  Bytes extension_cut = rtp_with(1, 2, 0, uint16_t{4}, 0);
  extension_cut.resize(extension_cut.size() - 4);
  Bytes extension_head_cut = rtp_with(1, 3, 0, std::nullopt, 2);
  extension_head_cut[0] = std::byte{0x90};
  for (Bytes* p : {&csrcs_missing, &extension_cut, &extension_head_cut}) {
    const Bytes before = *p;
    EXPECT_EQ(s->protect_rtp(*p).error(), SrtpError::Malformed);
    EXPECT_EQ(*p, before);
  }
}

}  // namespace
}  // namespace kestrovan::rtc
