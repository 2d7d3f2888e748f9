#include "webrtc/interceptor/default_interceptors.h"

#include <gtest/gtest.h>

namespace kestrovan::webrtc {
namespace {

using rtc::MediaKind;

rtc::MediaSetup media_with_codecs() {
  rtc::MediaSetup m;
  m.register_codec({"video/VP9", 90000, 0, "profile-id=0", {{"nack", ""}}, 98}, MediaKind::Video);
  m.register_codec({"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}, 111},
                   MediaKind::Audio);
  return m;
}

std::vector<std::string> uris(const rtc::MediaSetup& m, MediaKind kind) {
  std::vector<std::string> out;
  for (const auto& e : m.header_extensions(kind))
    out.push_back(e.uri);
  return out;
}

TEST(DefaultInterceptors, RegisterTheirPositionsAndWhatTheyNeedOfTheCodecRegistry) {
  InterceptorRegistry registry;
  auto media = media_with_codecs();
  register_default_interceptors(registry, media, {.ntp = NtpMapping{}});
  EXPECT_EQ(registry.positions(), (std::vector<int32_t>{4000, 7000, 8000, 10000, 11000}));
  EXPECT_EQ(
      registry.build().names(),
      (std::vector<std::string>{"nack responder", "nack generator", "transport-wide cc receiver",
                                "receiver reports", "sender reports"}));
  const std::vector<rtc::RtcpFeedback> video_fb = {
      {"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}};  // "nack" not added twice
  EXPECT_EQ(media.codecs(MediaKind::Video)[0].rtcp_feedback, video_fb);
  EXPECT_EQ(media.codecs(MediaKind::Audio)[0].rtcp_feedback,
            (std::vector<rtc::RtcpFeedback>{{"transport-cc", ""}}));
  EXPECT_EQ(uris(media, MediaKind::Video),
            (std::vector<std::string>{std::string(rtc::kMidExtensionUri),
                                      std::string(rtc::kRtpStreamIdExtensionUri),
                                      std::string(rtc::kRepairedRtpStreamIdExtensionUri),
                                      std::string(rtc::kTransportCcExtensionUri)}));
  EXPECT_EQ(uris(media, MediaKind::Audio),
            (std::vector<std::string>{std::string(rtc::kMidExtensionUri),
                                      std::string(rtc::kTransportCcExtensionUri)}));

  register_congestion_control(registry, {}, {}, std::chrono::milliseconds(100));
  EXPECT_EQ(registry.positions(),
            (std::vector<int32_t>{1000, 2000, 3000, 4000, 7000, 8000, 10000, 11000}));
  EXPECT_EQ(registry.build().names().front(), "congestion controller");
}

}  // namespace
}  // namespace kestrovan::webrtc
