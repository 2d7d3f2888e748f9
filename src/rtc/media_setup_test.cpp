#include "rtc/media_setup.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/error.h"

namespace kestrovan::rtc {
namespace {

RtpCodecParameters codec(std::string mime, uint8_t pt, uint32_t clock = 90000) {
  return {std::move(mime), clock, 0, "", {}, pt};
}

std::string refusal(auto&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.joined();
  }
  return "";
}

TEST(MediaSetup, RefusesCodecsThatCannotBeOffered) {
  struct Case {
    RtpCodecParameters codec;
    MediaKind kind;
    std::string error;
  } cases[] = {
      {codec("audio/opus", 111, 48000), MediaKind::Video,
       "invalid codec registration: MIME type \"audio/opus\" is not a video type"},
      {codec("video/", 96), MediaKind::Video,
       "invalid codec registration: MIME type \"video/\" is not a video type"},
      {codec("videos/VP9", 96), MediaKind::Video,
       "invalid codec registration: MIME type \"videos/VP9\" is not a video type"},
      {codec("video/VP9", 98, 0), MediaKind::Video,
       "invalid codec registration: video/VP9 has a clock rate of 0"},
      {codec("video/VP9", 72), MediaKind::Video,
       "invalid codec registration: payload type 72 of video/VP9 is not dynamic"},
      {codec("video/VP9", 128), MediaKind::Video,
       "invalid codec registration: payload type 128 of video/VP9 is not dynamic"},
      {codec("video/VP9", 0), MediaKind::Video,
       "invalid codec registration: payload type 0 of video/VP9 is not dynamic"},
      {codec("video/H264", 45), MediaKind::Video,
       "invalid codec registration: payload type 45 of video/H264 is taken by video/AV1"},
      // The sections share one transport: a payload type names one codec in both kinds.
      {codec("audio/PCMU", 45, 8000), MediaKind::Audio,
       "invalid codec registration: payload type 45 of audio/PCMU is taken by video/AV1"},
      // The same codec in the other kind is another codec.
      {codec("audio/AV1", 45), MediaKind::Audio,
       "invalid codec registration: payload type 45 of audio/AV1 is taken by video/AV1"},
  };
  for (const auto& c : cases) {
    MediaSetup m;
    m.register_codec(codec("video/AV1", 45), MediaKind::Video);
    EXPECT_EQ(refusal([&] { m.register_codec(c.codec, c.kind); }), c.error);
    EXPECT_EQ(m.codecs(MediaKind::Video).size(), 1u);
    EXPECT_TRUE(m.codecs(MediaKind::Audio).empty());
  }
  // The kind of the MIME type is compared without case.
  MediaSetup m;
  m.register_codec(codec("Video/VP8", 96), MediaKind::Video);
  EXPECT_EQ(m.codecs(MediaKind::Video).size(), 1u);
}

TEST(MediaSetup, TheSameCodecFeedbackOrExtensionAgainIsKeptOnce) {
  MediaSetup m;
  auto vp9 = codec("video/VP9", 98);
  vp9.sdp_fmtp_line = "profile-id=0";
  m.register_codec(codec("video/AV1", 45), MediaKind::Video);
  m.register_codec(vp9, MediaKind::Video);
  // The same codec again, its default profile written out or not, with other feedback: no change.
  auto again = codec("video/vp9", 98);
  again.rtcp_feedback = {{"goog-remb", ""}};
  m.register_codec(again, MediaKind::Video);
  m.register_codec(codec("audio/opus", 111, 48000), MediaKind::Audio);
  // Another profile is another codec, refused on a taken payload type.
  auto vp9_444 = codec("video/VP9", 98);
  vp9_444.sdp_fmtp_line = "profile-id=1";
  EXPECT_NE(refusal([&] { m.register_codec(vp9_444, MediaKind::Video); }), "");
  ASSERT_EQ(m.codecs(MediaKind::Video).size(), 2u);

  // The transport-wide pair twice, as an adaptive session registers it; NACK and PLI twice.
  for (int i = 0; i < 2; ++i) {
    m.register_feedback({"nack", "pli"}, MediaKind::Video);
    m.register_feedback({"transport-cc", ""}, MediaKind::Video);
    m.register_feedback({"transport-cc", ""}, MediaKind::Audio);
    m.register_header_extension(kTransportCcExtensionUri, MediaKind::Video);
    m.register_header_extension(kTransportCcExtensionUri, MediaKind::Audio);
  }
  // Feedback reaches the codecs registered later too.
  m.register_codec(codec("video/H264", 102), MediaKind::Video);
  ASSERT_EQ(m.codecs(MediaKind::Video).size(), 3u);
  for (const auto& c : m.codecs(MediaKind::Video))
    EXPECT_EQ(c.rtcp_feedback, (std::vector<RtcpFeedback>{{"nack", "pli"}, {"transport-cc", ""}}))
        << c.mime_type;
  EXPECT_EQ(m.codecs(MediaKind::Audio)[0].rtcp_feedback,
            (std::vector<RtcpFeedback>{{"transport-cc", ""}}));
  EXPECT_EQ(m.all_header_extensions().size(), 2u);
  EXPECT_EQ(m.header_extensions(MediaKind::Audio).size(), 1u);

  EXPECT_EQ(refusal([&] {
              m.register_header_extension(kTransportCcExtensionUri, MediaKind::Video,
                                          ExtmapDirection::SendOnly);
            }),
            std::string("header extension ") + std::string(kTransportCcExtensionUri) +
                " is already registered for video as unspecified");
  EXPECT_EQ(refusal([&] { m.register_header_extension("", MediaKind::Video); }),
            "invalid header extension registration: empty URI");
  EXPECT_EQ(refusal([&] { m.register_header_extension("no-scheme", MediaKind::Video); }),
            "invalid header extension registration: \"no-scheme\" is not a URI");
  EXPECT_NE(refusal([&] { m.register_header_extension("urn:with space", MediaKind::Video); }), "");
}

TEST(MediaSetup, ExtensionIdsAreSharedAcrossKindsInRegistrationOrder) {
  MediaSetup m;
  m.register_header_extension(kVideoOrientationExtensionUri, MediaKind::Video);
  m.register_header_extension(kTransportCcExtensionUri, MediaKind::Video);
  m.register_header_extension(kTransportCcExtensionUri, MediaKind::Audio);
  EXPECT_EQ(m.extension_id(kVideoOrientationExtensionUri), 1);
  EXPECT_EQ(m.extension_id(kTransportCcExtensionUri), 2);
  EXPECT_EQ(m.header_extensions(MediaKind::Audio).at(0).id, 2);
  EXPECT_FALSE(m.extension_id(kMidExtensionUri));
  // Past the one-byte range the ids go on at 16 (15 is reserved), up to 255.
  for (int i = 0; i < 12; ++i)
    m.register_header_extension("urn:x:" + std::to_string(i), MediaKind::Video);
  EXPECT_EQ(m.extension_id("urn:x:11"), 14);
  m.register_header_extension("urn:x:next", MediaKind::Video);
  EXPECT_EQ(m.extension_id("urn:x:next"), 16);
  for (int i = 0; i < 239; ++i)
    m.register_header_extension("urn:y:" + std::to_string(i), MediaKind::Audio);
  EXPECT_EQ(m.extension_id("urn:y:238"), 255);
  EXPECT_EQ(refusal([&] { m.register_header_extension("urn:z", MediaKind::Audio); }),
            "invalid header extension registration: too many header extensions");
  // A URI with an id takes it in the other kind as well.
  m.register_header_extension("urn:x:3", MediaKind::Audio);
  EXPECT_EQ(m.header_extensions(MediaKind::Audio).back().id, 6);
}

TEST(SameCodec, ComparesTheParametersThatNameAFormat) {
  auto vp9 = codec("video/VP9", 98);
  vp9.sdp_fmtp_line = "profile-id=0";
  auto vp9_default = vp9;
  vp9_default.sdp_fmtp_line = "";
  auto vp9_444 = vp9;
  vp9_444.sdp_fmtp_line = "profile-id=1";
  auto opus = codec("audio/opus", 111, 48000);
  opus.channels = 2;
  opus.sdp_fmtp_line = "minptime=10;useinbandfec=1";
  auto opus_other_fmtp = opus;
  opus_other_fmtp.sdp_fmtp_line = "stereo=1";
  auto upper = vp9;
  upper.mime_type = "video/vp9";
  upper.payload_type = 100;
  auto pcmu = codec("audio/PCMU", 0, 8000);
  auto pcmu_mono = pcmu;
  pcmu_mono.channels = 1;
  EXPECT_TRUE(same_codec(vp9, vp9_default));
  EXPECT_FALSE(same_codec(vp9, vp9_444));
  EXPECT_TRUE(same_codec(opus, opus_other_fmtp));
  EXPECT_TRUE(same_codec(vp9, upper));
  EXPECT_FALSE(same_codec(vp9, opus));
  EXPECT_TRUE(same_codec(pcmu, pcmu_mono));
}

}  // namespace
}  // namespace kestrovan::rtc
