#include "session/media/rtp_video.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>

#include "session/media/testing/rtp_video_test_support.h"

namespace kestrovan::session {
namespace {

using namespace std::chrono_literals;
using Picture = std::vector<uint8_t>;

const SteadyTime kT0{std::chrono::seconds(500)};

// A VP9 frame whose first byte is `first`, `size` bytes long.
Picture vp9_frame(uint8_t first, size_t size) {
  Picture p(size);
  std::iota(p.begin(), p.end(), uint8_t{0});
  p[0] = first;
  return p;
}
constexpr uint8_t kVp9Key = 0x82;    // frame marker, profile 0, shown, key frame
constexpr uint8_t kVp9Inter = 0x86;  // frame_type 1

std::vector<Bytes> payloads_of(const std::vector<rtc::RtpPacket>& packets) {
  std::vector<Bytes> out;
  for (const auto& p : packets)
    out.push_back(p.payload);
  return out;
}

TEST(Vp9Payloader, KeyFrameTestReadsTheUncompressedHeader) {
  struct Case {
    uint8_t first;
    bool key;
  } cases[] = {
      {0x82, true},   // profile 0
      {0xA2, true},   // profile 1 (low bit)
      {0x92, true},   // profile 2 (high bit)
      {0xB0, true},   // profile 3: reserved bit, show_existing 0x04, frame_type 0x02 clear
      {0x86, false},  // profile 0 inter
      {0x8A, false},  // profile 0 show_existing_frame
      {0xB2, false},  // profile 3 inter
      {0xB4, false},  // profile 3 show_existing_frame
      {0xB8, true},   // profile 3: 0x08 is the reserved bit, not show_existing
      {0x02, false},  // no frame marker
      {0xC2, false},  // frame marker 11
  };
  for (const auto& c : cases)
    EXPECT_EQ(vp9_is_key_frame(Picture{c.first, 0}), c.key) << int(c.first);
  EXPECT_FALSE(vp9_is_key_frame({}));
}

TEST(VideoRtpPacketizer, A2500ByteVp9KeyFrameGoesOutAsThreePackets) {
  VideoRtpPacketizer pk(kT0, std::make_unique<Vp9Payloader>(300), 0x1234, 7, 65534, 98);
  const auto frame = vp9_frame(kVp9Key, 2500);
  auto packets = video_rtp_packetize(pk, frame, kT0 + 1s);
  ASSERT_TRUE(packets.ok());
  ASSERT_EQ(packets->size(), 3u);
  const size_t sizes[] = {1200, 1200, 109};
  const uint16_t seqs[] = {65534, 65535, 0};  // wrapping inside the picture changes nothing else
  for (size_t k = 0; k < 3; ++k) {
    const auto& p = (*packets)[k];
    EXPECT_EQ(p.payload.size(), sizes[k]);
    EXPECT_EQ(p.header.sequence_number, seqs[k]);
    EXPECT_EQ(p.header.timestamp, 7u + 90000);
    EXPECT_EQ(p.header.marker, k == 2);
    EXPECT_EQ(p.header.ssrc, 0x1234u);
    EXPECT_EQ(p.header.payload_type, 98);
    EXPECT_TRUE(p.header.extensions.empty());
    const uint8_t b0 = static_cast<uint8_t>(p.payload[0]);
    EXPECT_EQ(b0 & ~(0x08 | 0x04), 0x90);  // I and F, not P, L, V, Z
    EXPECT_EQ((b0 & 0x08) != 0, k == 0);   // B
    EXPECT_EQ((b0 & 0x04) != 0, k == 2);   // E
    EXPECT_EQ(static_cast<uint8_t>(p.payload[1]), 0x80 | (300 >> 8));
    EXPECT_EQ(static_cast<uint8_t>(p.payload[2]), 300 & 0xFF);
  }
  EXPECT_EQ(testing::vp9_depacketize(payloads_of(*packets)), frame);
  EXPECT_EQ(pk.next_sequence(), 1);
}

TEST(Vp9Payloader, InterPicturesReferToThePreviousOneAndThePictureIdWraps) {
  Vp9Payloader v(32767);
  EXPECT_EQ(v.debug_name(), "Vp9Payloader { picture_id: 32767 }");
  auto inter = v.payload(1200, vp9_frame(kVp9Inter, 10));
  ASSERT_TRUE(inter.ok());
  ASSERT_EQ(inter->size(), 1u);
  const Bytes& p = (*inter)[0];
  ASSERT_EQ(p.size(), 14u);
  EXPECT_EQ(static_cast<uint8_t>(p[0]), 0x80 | 0x40 | 0x10 | 0x08 | 0x04);
  EXPECT_EQ(static_cast<uint8_t>(p[1]), 0xFF);
  EXPECT_EQ(static_cast<uint8_t>(p[2]), 0xFF);
  EXPECT_EQ(static_cast<uint8_t>(p[3]), 0x02);
  EXPECT_EQ(v.picture_id(), 0);
  auto next = v.payload(1200, vp9_frame(kVp9Inter, 10));
  EXPECT_EQ(static_cast<uint8_t>((*next)[0][1]), 0x80);
  EXPECT_EQ(static_cast<uint8_t>((*next)[0][2]), 0x00);
}

TEST(Vp9Payloader, NothingToSendGivesNoPayloadsAndKeepsThePictureId) {
  struct Case {
    size_t max;
    Picture picture;
  } cases[] = {{0, vp9_frame(kVp9Key, 10)},
               {1200, {}},
               {3, vp9_frame(kVp9Key, 10)},
               {4, vp9_frame(kVp9Inter, 10)}};
  for (const auto& c : cases) {
    Vp9Payloader v(5);
    auto out = v.payload(c.max, c.picture);
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(out->empty());
    EXPECT_EQ(v.picture_id(), 5);
  }
  Vp9Payloader v(5);
  EXPECT_EQ(v.payload(4, vp9_frame(kVp9Key, 3))->size(), 3u);  // one picture byte each
  EXPECT_EQ(v.payload(5, vp9_frame(kVp9Inter, 3))->size(), 3u);
}

TEST(VideoRtpPacketizer, TimestampsFollowTheCaptureInstantFromTheReference) {
  VideoRtpPacketizer pk(kT0, std::make_unique<Av1Payloader>(), 1, 0xFFFFFF00u, 0, 45);
  EXPECT_EQ(pk.timestamp_of(kT0), 0xFFFFFF00u);
  EXPECT_EQ(pk.timestamp_of(kT0 - 5s), 0xFFFFFF00u);           // captured before: the offset itself
  EXPECT_EQ(pk.timestamp_of(kT0 + 1s), 0xFFFFFF00u + 90000u);  // modulo 2^32
  EXPECT_EQ(pk.timestamp_of(kT0 + 33333us), 0xFFFFFF00u + 2999u);  // cut, not rounded
  // 47,722 s is 4,294,980,000 ticks: past 2^32 by 12,704.
  EXPECT_EQ(pk.timestamp_of(kT0 + 47722s), 0xFFFFFF00u + 12704u);
}

TEST(VideoRtpPacketizer, CopiesCarryThePayloaderState) {
  VideoRtpPacketizer a(kT0, std::make_unique<Vp9Payloader>(9), 1, 2, 3, 98);
  VideoRtpPacketizer b = a;
  ASSERT_TRUE(video_rtp_packetize(a, vp9_frame(kVp9Key, 100), kT0).ok());
  EXPECT_EQ(a.payloader().debug_name(), "Vp9Payloader { picture_id: 10 }");
  EXPECT_EQ(b.payloader().debug_name(), "Vp9Payloader { picture_id: 9 }");
  EXPECT_EQ(b.next_sequence(), 3);
}

// OBU helpers: header byte of a type, with the size field.
Picture obu(uint8_t type, size_t payload_size, bool extension = false) {
  Picture p = {static_cast<uint8_t>((type << 3) | 0x02 | (extension ? 0x04 : 0))};
  if (extension)
    p.push_back(0x28);
  testing::put_leb128(p, payload_size);
  for (size_t i = 0; i < payload_size; ++i)
    p.push_back(static_cast<uint8_t>(i * 7 + type));
  return p;
}
Picture cat(std::initializer_list<Picture> parts) {
  Picture out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Av1Payloader, LeavesOutDelimitersTileListsAndPaddingAndMarksANewSequence) {
  Av1Payloader a;
  EXPECT_EQ(a.debug_name(), "Av1Payloader");
  const auto key = cat({obu(2, 0), obu(1, 12), obu(6, 300)});
  auto out = a.payload(1200, key);
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->size(), 1u);
  const Bytes& p = (*out)[0];
  // Z 0, Y 0, W 2, N 1; the sequence header with its length; the frame without one.
  EXPECT_EQ(static_cast<uint8_t>(p[0]), 0x28);
  EXPECT_EQ(static_cast<uint8_t>(p[1]), 13);    // length of the sequence header element
  EXPECT_EQ(static_cast<uint8_t>(p[2]), 0x08);  // its header, size field cleared
  EXPECT_EQ(p.size(), 1u + 1 + 13 + 301);
  auto rebuilt = testing::av1_depacketize(*out);
  ASSERT_TRUE(rebuilt.has_value());
  EXPECT_EQ(*rebuilt, key);  // the temporal delimiter is the depacketizer's own

  auto inter = a.payload(1200, cat({obu(2, 0), obu(6, 40), obu(15, 5), obu(8, 3)}));
  ASSERT_EQ(inter->size(), 1u);
  EXPECT_EQ(static_cast<uint8_t>((*inter)[0][0]), 0x10);  // W 1, N clear
  EXPECT_EQ((*inter)[0].size(), 1u + 41);
}

TEST(Av1Payloader, SplitsLargeObusAcrossPacketsOfAtMost1200Bytes) {
  std::mt19937 rng(7);
  for (size_t max : {3, 4, 5, 130, 1200}) {
    for (int round = 0; round < 20; ++round) {
      Picture picture = obu(2, 0);
      const int count = 1 + static_cast<int>(rng() % 6);
      for (int i = 0; i < count; ++i) {
        const size_t sizes[] = {0, 1, 126, 127, 128, 1196, 1197, 1198, 5000};
        picture = cat({picture, obu(i == 0 ? 1 : 6, sizes[rng() % 9], rng() % 2)});
      }
      Av1Payloader a;
      auto out = a.payload(max, picture);
      ASSERT_TRUE(out.ok());
      ASSERT_FALSE(out->empty());
      for (const auto& p : *out)
        EXPECT_LE(p.size(), max);
      EXPECT_NE(static_cast<uint8_t>((*out)[0][0]) & 0x08, 0);  // begins with a sequence header
      for (size_t k = 1; k < out->size(); ++k)
        EXPECT_EQ(static_cast<uint8_t>((*out)[k][0]) & 0x08, 0);
      auto rebuilt = testing::av1_depacketize(*out);
      ASSERT_TRUE(rebuilt.has_value()) << "max " << max;
      EXPECT_EQ(*rebuilt, picture) << "max " << max;
    }
  }
}

TEST(Av1Payloader, ObusWithoutASizeFieldRunToTheEndAndCutObusAreErrors) {
  Av1Payloader a;
  // A frame OBU without obu_has_size_field takes the rest of the picture.
  Picture last = cat({obu(1, 4), Picture{6 << 3, 1, 2, 3}});
  auto out = a.payload(1200, last);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*testing::av1_depacketize(*out),
            cat({obu(2, 0), obu(1, 4), Picture{0x32, 3, 1, 2, 3}}));

  struct Case {
    Picture picture;
    const char* error;
  } cases[] = {
      {Picture{0x0C}, "the picture ends inside an OBU header"},        // extension byte missing
      {Picture{0x0A}, "the picture ends inside an OBU header"},        // size field missing
      {Picture{0x0A, 0x80}, "the picture ends inside an OBU header"},  // size field cut
      {Picture{0x0A, 0x05, 1, 2}, "an OBU's size runs past the end of the picture"},
      {cat({obu(1, 3), Picture{0x32, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}}),
       "the picture ends inside an OBU header"},  // nine size bytes
  };
  for (const auto& c : cases) {
    auto r = a.payload(1200, c.picture);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(a.payload(1200, {})->empty());
  EXPECT_TRUE(a.payload(2, obu(6, 10))->empty());
  EXPECT_TRUE(a.payload(1200, obu(2, 0))->empty());  // only a temporal delimiter
}

TEST(VideoRtpPacketizer, APayloaderErrorUsesUpNoSequenceNumber) {
  VideoRtpPacketizer pk(kT0, std::make_unique<Av1Payloader>(), 1, 0, 100, 45);
  EXPECT_FALSE(video_rtp_packetize(pk, Picture{0x0A, 0x05, 1}, kT0).ok());
  EXPECT_EQ(pk.next_sequence(), 100);
  auto empty = video_rtp_packetize(pk, {}, kT0);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(SessionPayloaders, VideoCodecsByMimeTypeInAnyCase) {
  auto payloaders = session_payloaders();
  EXPECT_EQ(payloaders.make("video/AV1").value()->debug_name(), "Av1Payloader");
  EXPECT_TRUE(payloaders.make("VIDEO/vp9").value()->debug_name().starts_with("Vp9Payloader"));
  auto h264 = payloaders.make("video/H264");
  ASSERT_FALSE(h264.ok());
  EXPECT_EQ(h264.error().text, "no RTP payloader for codec video/H264");
}

}  // namespace
}  // namespace kestrovan::session
