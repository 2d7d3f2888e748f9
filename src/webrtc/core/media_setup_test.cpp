#include "webrtc/core/media_setup.h"

#include <gtest/gtest.h>

#include "webrtc/core/core_test_harness.h"

namespace kestrovan::webrtc {
namespace {

using rtc::MediaKind;

TEST(MediaSetup, RefusesInvalidCodecs) {
  struct Case {
    const char* name;
    rtc::RtpCodecParameters codec;
    MediaKind kind;
    const char* error;
  };
  const Case cases[] = {
      {"wrong kind", testing::opus_codec(), MediaKind::Video, "is not of the video kind"},
      {"no name", {"video/", 90000, 0, "", {}, 96}, MediaKind::Video, "is not of the video kind"},
      {"no clock rate", {"video/VP8", 0, 0, "", {}, 96}, MediaKind::Video, "no clock rate"},
      {"payload type too big",
       {"video/VP8", 90000, 0, "", {}, 128},
       MediaKind::Video,
       "payload type 128"},
      {"payload type of RTCP",
       {"video/VP8", 90000, 0, "", {}, 72},
       MediaKind::Video,
       "payload type 72"},
      {"payload type taken by the other kind",
       {"video/VP8", 90000, 0, "", {}, 111},
       MediaKind::Video,
       "already taken by \"audio/opus\""},
      {"payload type taken by another codec",
       {"audio/PCMU", 8000, 1, "", {}, 111},
       MediaKind::Audio,
       "already taken"},
  };
  MediaSetup m;
  ASSERT_TRUE(m.register_codec(testing::opus_codec(), MediaKind::Audio).ok());
  for (const auto& c : cases) {
    auto r = m.register_codec(c.codec, c.kind);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().text.find(c.error), std::string::npos) << c.name << ": " << r.error().text;
  }
  EXPECT_EQ(m.codecs(MediaKind::Video).size(), 0u);
  EXPECT_EQ(m.codecs(MediaKind::Audio).size(), 1u);
  // The MIME type's kind is compared without case.
  EXPECT_TRUE(m.register_codec({"Video/VP8", 90000, 0, "", {}, 96}, MediaKind::Video).ok());
}

TEST(MediaSetup, RegisteringAgainKeepsOneCopy) {
  MediaSetup m;
  ASSERT_TRUE(m.register_codec(testing::vp9_codec(), MediaKind::Video).ok());
  ASSERT_TRUE(m.register_codec(testing::vp9_codec(), MediaKind::Video).ok());
  EXPECT_EQ(m.codecs(MediaKind::Video).size(), 1u);

  // The transport-wide pair, registered twice as the bitrate adaptation does.
  for (int i = 0; i < 2; ++i) {
    m.register_feedback({"transport-cc", ""}, MediaKind::Video);
    ASSERT_TRUE(
        m.register_header_extension(std::string(rtc::kTransportCcExtensionUri), MediaKind::Video)
            .ok());
  }
  ASSERT_TRUE(m.register_codec(testing::av1_codec(), MediaKind::Video).ok());
  for (const auto& c : m.codecs(MediaKind::Video)) {
    EXPECT_EQ(std::count(c.rtcp_feedback.begin(), c.rtcp_feedback.end(),
                         rtc::RtcpFeedback{"transport-cc", ""}),
              1)
        << c.mime_type;
  }
  EXPECT_EQ(m.header_extensions(MediaKind::Video).size(), 1u);
  // Feedback registered for one kind stays off the other.
  ASSERT_TRUE(m.register_codec(testing::opus_codec(), MediaKind::Audio).ok());
  EXPECT_TRUE(m.codecs(MediaKind::Audio)[0].rtcp_feedback.empty());
}

TEST(MediaSetup, ExtensionIdsAreSharedAcrossKindsInRegistrationOrder) {
  MediaSetup m;
  ASSERT_TRUE(
      m.register_header_extension(std::string(rtc::kVideoOrientationExtensionUri), MediaKind::Video)
          .ok());
  ASSERT_TRUE(
      m.register_header_extension(std::string(rtc::kTransportCcExtensionUri), MediaKind::Video)
          .ok());
  ASSERT_TRUE(
      m.register_header_extension(std::string(rtc::kTransportCcExtensionUri), MediaKind::Audio)
          .ok());
  EXPECT_EQ(m.extension_id(rtc::kVideoOrientationExtensionUri), 1);
  EXPECT_EQ(m.extension_id(rtc::kTransportCcExtensionUri), 2);
  EXPECT_EQ(m.header_extensions(MediaKind::Audio).at(0).id, 2);
  EXPECT_FALSE(m.extension_id(rtc::kMidExtensionUri));
  EXPECT_FALSE(m.register_header_extension("no-scheme", MediaKind::Video).ok());
  EXPECT_FALSE(m.register_header_extension("urn:with space", MediaKind::Video).ok());
  // Past the one-byte range the ids go on at 16 (15 is reserved).
  for (int i = 0; i < 12; ++i)
    ASSERT_TRUE(m.register_header_extension(fmt::format("urn:x:{}", i), MediaKind::Video).ok());
  EXPECT_EQ(m.extension_id("urn:x:11"), 14);
  ASSERT_TRUE(m.register_header_extension("urn:x:next", MediaKind::Video).ok());
  EXPECT_EQ(m.extension_id("urn:x:next"), 16);
}

TEST(MediaSetup, SameCodecComparesTheFormatParameters) {
  auto vp9 = RTCRtpCodecCapability::of(testing::vp9_codec());
  auto vp9_default = vp9;
  vp9_default.sdp_fmtp_line = "";
  auto vp9_444 = vp9;
  vp9_444.sdp_fmtp_line = "profile-id=1";
  auto opus = RTCRtpCodecCapability::of(testing::opus_codec());
  auto opus_other_fmtp = opus;
  opus_other_fmtp.sdp_fmtp_line = "stereo=1";
  auto upper = vp9;
  upper.mime_type = "video/vp9";
  EXPECT_TRUE(same_codec(vp9, vp9_default));
  EXPECT_FALSE(same_codec(vp9, vp9_444));
  EXPECT_TRUE(same_codec(opus, opus_other_fmtp));
  EXPECT_TRUE(same_codec(vp9, upper));
  EXPECT_FALSE(same_codec(vp9, opus));
}

}  // namespace
}  // namespace kestrovan::webrtc
