#include "session/media/media_caps.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/log.h"

namespace kestrovan::session {
namespace {

using core::CodecChoice;
using media::ChromaFormat;

const VideoCodec kVp9 = VideoCodec::Vp9{ChromaFormat::I420, false};

// Keeps the lines logged while it lives.
class LogCapture : public log::Sink {
 public:
  LogCapture() { previous_ = log::replace_sink_for_testing(this); }
  ~LogCapture() override { log::replace_sink_for_testing(previous_); }
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(const log::Record& r) override { lines.push_back(log::format_body(r)); }
  std::vector<std::string> lines;

 private:
  log::Sink* previous_ = nullptr;
};

TEST(SessionCodecList, FollowsTheChoiceAndTheStoredDecision) {
  const CodecDecisionCheck none;
  auto verdict = [](Av1Verdict v) {
    return CodecDecisionCheck([v](std::optional<uint64_t>) { return v; });
  };
  struct Case {
    const char* what;
    CodecChoice choice;
    CodecDecisionCheck decision;
    std::vector<VideoCodec> expected;
  } cases[] = {
      {"vp9", CodecChoice::Vp9, verdict({true, true}), {kVp9}},
      {"vp9-444", CodecChoice::Vp9With444, none, {VideoCodec::Vp9{ChromaFormat::I444, false}}},
      {"vp9-lossless", CodecChoice::Vp9Lossless, none, {VideoCodec::Vp9{ChromaFormat::I444, true}}},
      {"auto, AV1 by hardware",
       CodecChoice::Auto,
       verdict({true, true}),
       {VideoCodec::Av1{true}, kVp9}},
      {"auto, AV1 too slow for this window", CodecChoice::Auto, verdict({false, false}), {kVp9}},
      {"auto before any decision", CodecChoice::Auto, none, {kVp9}},
      {"av1 before any decision", CodecChoice::Av1, none, {VideoCodec::Av1{false}, kVp9}},
      {"av1 where the decision says VP9",
       CodecChoice::Av1,
       verdict({false, false}),
       {VideoCodec::Av1{false}, kVp9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(session_codec_list(c.choice, c.decision, 1920 * 1080, "s1"), c.expected);
  }
}

TEST(SessionCodecList, AsksTheDecisionWithTheWindowAreaAndSaysWhenThereIsNone) {
  std::optional<uint64_t> asked_with;
  CodecDecisionCheck decision = [&](std::optional<uint64_t> area) {
    asked_with = area;
    return Av1Verdict{};
  };
  session_codec_list(CodecChoice::Auto, decision, std::nullopt, "s1");
  EXPECT_EQ(asked_with, std::nullopt);
  session_codec_list(CodecChoice::Auto, decision, 4096, "s1");
  EXPECT_EQ(asked_with, 4096u);

  LogCapture log;
  session_codec_list(CodecChoice::Auto, {}, 4096, "8f0c");
  session_codec_list(CodecChoice::Av1, {}, 4096, "8f0c");
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0],
            " INFO kestrovan_streamer::session: the codec is not decided yet: VP9 for this session "
            "session=8f0c");
}

TEST(MediaCaps, CodecDescriptionsAndTheirRegistration) {
  const std::vector<rtc::RtcpFeedback> fb = {{"nack", ""}, {"nack", "pli"}};
  EXPECT_EQ(video_rtcp_feedback(), fb);
  EXPECT_EQ(
      video_codec_parameters(VideoCodec::Av1{true}),
      (rtc::RtpCodecParameters{"video/AV1", 90000, 0, "level-idx=5;profile=0;tier=0", fb, 45}));
  EXPECT_EQ(video_codec_parameters(kVp9),
            (rtc::RtpCodecParameters{"video/VP9", 90000, 0, "profile-id=0", fb, 98}));
  EXPECT_EQ(video_codec_parameters(VideoCodec::Vp9{ChromaFormat::I444, true}),
            (rtc::RtpCodecParameters{"video/VP9", 90000, 0, "profile-id=1", fb, 98}));
  EXPECT_EQ(video_codec_capability(VideoCodec::Av1{false}).payload_type, 0);
  EXPECT_EQ(opus_fmtp(),
            (rtc::RtpCodecParameters{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}, 0}));

  const std::vector<VideoCodec> list = {VideoCodec::Av1{false}, kVp9};
  rtc::MediaSetup media;
  register_session_media(media, list);
  EXPECT_EQ(media.codecs(rtc::MediaKind::Video), video_codec_parameters(list));
  ASSERT_EQ(media.codecs(rtc::MediaKind::Audio).size(), 1u);
  EXPECT_EQ(media.codecs(rtc::MediaKind::Audio)[0].payload_type, 111);
  ASSERT_EQ(media.all_header_extensions().size(), 1u);
  EXPECT_EQ(media.all_header_extensions()[0].uri, "urn:3gpp:video-orientation");
  EXPECT_EQ(media.all_header_extensions()[0].kind, rtc::MediaKind::Video);
}

TEST(MediaCaps, TracksAreNamedAfterTheSession) {
  const auto id = *protocol::Uuid::parse("8F0C2B8E-9C1A-4D6B-8E2F-0123456789AB");
  const auto vp9 = video_codec_parameters(kVp9);
  EXPECT_EQ(video_track_description(id, 0x1234, vp9),
            (LocalTrackDescription{"kestrovan-8f0c2b8e-9c1a-4d6b-8e2f-0123456789ab",
                                   "app-video",
                                   "app-video",
                                   rtc::MediaKind::Video,
                                   {{0x1234, vp9}}}));
  const auto audio = audio_track_description(id, 0x5678);
  EXPECT_EQ(audio.stream_id, "kestrovan-audio-8f0c2b8e-9c1a-4d6b-8e2f-0123456789ab");
  EXPECT_EQ(audio.track_id, "app-audio");
  EXPECT_EQ(audio.label, "app-audio");
  EXPECT_EQ(audio.kind, rtc::MediaKind::Audio);
  ASSERT_EQ(audio.encodings.size(), 1u);
  EXPECT_EQ(audio.encodings[0].ssrc, 0x5678u);
  EXPECT_EQ(audio.encodings[0].codec.payload_type, 111);
}

TEST(MediaCaps, PeerConnectionConfigCopiesTheServersInOrder) {
  protocol::IceConfig ice;
  ice.servers = {
      {{"stun:stun.example.net:3478"}, std::nullopt, std::nullopt},
      {{"turn:a.example.net:3478?transport=udp", "turns:a.example.net:443"}, "user", "secret"}};
  auto c = peer_connection_config(ice);
  ASSERT_EQ(c.ice_servers.size(), 2u);
  EXPECT_EQ(c.ice_servers[0], (webrtc::RTCIceServer{{"stun:stun.example.net:3478"}, "", ""}));
  EXPECT_EQ(c.ice_servers[1].urls.size(), 2u);
  EXPECT_EQ(c.ice_servers[1].username, "user");
  EXPECT_EQ(c.ice_servers[1].credential, "secret");
  EXPECT_EQ(c.ice_transport_policy, webrtc::RTCIceTransportPolicy::All);
  ice.relay_only = true;
  EXPECT_EQ(peer_connection_config(ice).ice_transport_policy, webrtc::RTCIceTransportPolicy::Relay);
}

TEST(MediaCaps, SmallSwitches) {
  struct Fixed {
    std::optional<std::string_view> value;
    bool fixed;
  } fixed[] = {{"1", true},     {std::nullopt, false}, {"", false}, {"1 ", false},
               {"true", false}, {"11", false},         {"0", false}};
  for (const auto& f : fixed)
    EXPECT_EQ(fixed_bitrate_from(f.value), f.fixed) << f.value.value_or("(absent)");
  ::setenv("KESTROVAN_FIXED_BITRATE", "1", 1);
  EXPECT_TRUE(fixed_bitrate_env());
  ::setenv("KESTROVAN_FIXED_BITRATE", "true", 1);
  EXPECT_FALSE(fixed_bitrate_env());
  ::unsetenv("KESTROVAN_FIXED_BITRATE");
  EXPECT_FALSE(fixed_bitrate_env());

  struct Typ {
    std::string_view line;
    std::optional<std::string> type;
  } types[] = {
      {"candidate:1 1 udp 2122260223 192.0.2.1 54321 typ host generation 0", "host"},
      {"candidate:2 1 udp 1686052607 198.51.100.7 3478 typ srflx raddr 0.0.0.0 rport 0", "srflx"},
      {"candidate:3\t1 udp 1 203.0.113.5 5000  typ\u3000relay", "relay"},
      {"candidate:1 1 udp 2122260223 192.0.2.1 54321 typ", std::nullopt},
      {"candidate:1 1 udp 2122260223 192.0.2.1 54321", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& t : types)
    EXPECT_EQ(candidate_type_of(t.line), t.type) << t.line;

  const float below = std::nextafter(1.0f / 32768, 0.0f);
  EXPECT_TRUE(is_silent_frame({}));
  EXPECT_TRUE(is_silent_frame(std::vector<float>{0.0f, below, -below}));
  EXPECT_FALSE(is_silent_frame(std::vector<float>{0.0f, 1.0f / 32768}));
  EXPECT_FALSE(is_silent_frame(std::vector<float>{-1.0f / 32768}));
  EXPECT_FALSE(is_silent_frame(std::vector<float>{std::nanf("")}));
}

}  // namespace
}  // namespace kestrovan::session
