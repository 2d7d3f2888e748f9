// What the core reads of the codec registry; the registry's own rules are tested beside it in
// src/rtc.
#include "webrtc/core/media_setup.h"

#include <gtest/gtest.h>

#include "webrtc/core/testing/core_test_harness.h"

namespace kestrovan::webrtc {
namespace {

using rtc::MediaKind;

TEST(MediaSetup, CapabilitiesAndLookUpFollowTheRegistry) {
  MediaSetup m = testing::session_media();
  m.register_feedback({"transport-cc", ""}, MediaKind::Video);
  auto video = media_capabilities(m, MediaKind::Video);
  ASSERT_EQ(video.codecs.size(), 2u);
  EXPECT_EQ(video.codecs[0].mime_type, "video/AV1");
  EXPECT_EQ(video.codecs[1].rtcp_feedback.back(), (rtc::RtcpFeedback{"transport-cc", ""}));
  EXPECT_EQ(video.header_extensions, (std::vector<RTCRtpHeaderExtensionCapability>{
                                         {std::string(rtc::kVideoOrientationExtensionUri)}}));
  EXPECT_TRUE(media_capabilities(m, MediaKind::Audio).header_extensions.empty());

  // Found by format, whatever the payload type or case the caller gives.
  auto vp9 = RTCRtpCodecCapability::of(testing::vp9_codec());
  vp9.mime_type = "video/vp9";
  auto found = find_codec(m, MediaKind::Video, vp9);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->payload_type, 98);
  vp9.sdp_fmtp_line = "profile-id=1";
  EXPECT_FALSE(find_codec(m, MediaKind::Video, vp9));
  EXPECT_FALSE(find_codec(m, MediaKind::Audio, RTCRtpCodecCapability::of(testing::vp9_codec())));
}

TEST(MediaSetup, AnExtensionForOneDirectionIsOfferedWhereTheTransceiverUsesIt) {
  using D = RTCRtpTransceiverDirection;
  using E = rtc::ExtmapDirection;
  struct Case {
    E registered;
    D transceiver;
    bool offered;
  } cases[] = {
      {E::Unspecified, D::Inactive, true}, {E::SendRecv, D::RecvOnly, true},
      {E::SendOnly, D::SendOnly, true},    {E::SendOnly, D::RecvOnly, false},
      {E::RecvOnly, D::SendRecv, true},    {E::RecvOnly, D::SendOnly, false},
      {E::Inactive, D::SendRecv, false},
  };
  for (const auto& c : cases) {
    RegisteredHeaderExtension e{"urn:x", MediaKind::Video, c.registered, 1};
    EXPECT_EQ(extension_usable(e, c.transceiver), c.offered)
        << static_cast<int>(c.registered) << " on " << transceiver_direction_text(c.transceiver);
  }
}

}  // namespace
}  // namespace kestrovan::webrtc
