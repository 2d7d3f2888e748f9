#include "rtc/media_setup.h"

#include <gtest/gtest.h>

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
      {codec("video/VP9", 98, 0), MediaKind::Video,
       "invalid codec registration: video/VP9 has a clock rate of 0"},
      {codec("video/VP9", 72), MediaKind::Video,
       "invalid codec registration: payload type 72 of video/VP9 is not dynamic"},
      {codec("video/VP9", 0), MediaKind::Video,
       "invalid codec registration: payload type 0 of video/VP9 is not dynamic"},
      {codec("video/H264", 45), MediaKind::Video,
       "invalid codec registration: payload type 45 of video/H264 is taken by video/AV1"},
  };
  for (const auto& c : cases) {
    MediaSetup m;
    m.register_codec(codec("video/AV1", 45), MediaKind::Video);
    EXPECT_EQ(refusal([&] { m.register_codec(c.codec, c.kind); }), c.error);
    EXPECT_EQ(m.codecs(MediaKind::Video).size(), 1u);
  }
}

TEST(MediaSetup, FeedbackJoinsEveryCodecOfItsKindOnceAndExtensionsMayBeAskedForTwice) {
  MediaSetup m;
  m.register_codec(codec("video/AV1", 45), MediaKind::Video);
  m.register_codec(codec("video/VP9", 98), MediaKind::Video);
  m.register_codec(codec("video/VP9", 98), MediaKind::Video);  // the same again: no change
  m.register_codec(codec("audio/opus", 111, 48000), MediaKind::Audio);
  m.register_feedback({"nack", "pli"}, MediaKind::Video);
  m.register_feedback({"nack", "pli"}, MediaKind::Video);
  ASSERT_EQ(m.codecs(MediaKind::Video).size(), 2u);
  for (const auto& c : m.codecs(MediaKind::Video))
    EXPECT_EQ(c.rtcp_feedback, (std::vector<RtcpFeedback>{{"nack", "pli"}}));
  EXPECT_TRUE(m.codecs(MediaKind::Audio)[0].rtcp_feedback.empty());

  m.register_header_extension(kTransportCcExtensionUri, MediaKind::Video);
  m.register_header_extension(kTransportCcExtensionUri, MediaKind::Video);
  m.register_header_extension(kTransportCcExtensionUri, MediaKind::Audio);
  EXPECT_EQ(m.all_header_extensions().size(), 2u);
  EXPECT_EQ(refusal([&] {
              m.register_header_extension(kTransportCcExtensionUri, MediaKind::Video,
                                          ExtmapDirection::SendOnly);
            }),
            std::string("header extension ") + std::string(kTransportCcExtensionUri) +
                " is already registered for video as unspecified");
  EXPECT_EQ(refusal([&] { m.register_header_extension("", MediaKind::Video); }),
            "invalid header extension registration: empty URI");
}

}  // namespace
}  // namespace kestrovan::rtc
