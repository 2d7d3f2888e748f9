// Two peer-connection cores wired in memory, each with the session's real codec registry and
// interceptor chain (with a fixed and with an adaptive bitrate): the session's video and audio go
// through NACK, transport-wide feedback and the pacer over SRTP, a link that loses some of the
// video comes back whole through NACKs and resends, and the far side routes by the MID the
// session's registry negotiates.
#include <gtest/gtest.h>

#include <set>

#include "session/media/media_caps.h"
#include "session/media/rtp_video.h"
#include "session/media/session_interceptors.h"
#include "webrtc/core/testing/core_test_harness.h"

namespace kestrovan::session {
namespace {

using namespace std::chrono_literals;
using webrtc::testing::CorePair;

constexpr uint32_t kVideoSsrc = 0x5151;
constexpr uint32_t kAudioSsrc = 0x7171;
const SteadyTime kStart = SteadyTime{} + 1h;  // the harness's time line

webrtc::CoreSetup session_setup(const std::shared_ptr<LinkEstimateCell>& estimate,
                                uint32_t feedback_ssrc) {
  webrtc::CoreSetup s;
  const std::vector<VideoCodec> codecs{VideoCodec::Vp9{media::ChromaFormat::I420, false}};
  register_session_media(s.media, codecs);
  s.interceptors = session_interceptor_registry(
                       s.media, make_nack_filter_pair(), estimate,
                       {.feedback_ssrc = feedback_ssrc, .ntp = webrtc::NtpMapping{kStart, {}}})
                       .build();
  s.settings.multicast_dns_mode = ice::MdnsMode::Disabled;
  s.settings.ice_check_interval = 50ms;
  return s;
}

struct ChainCase {
  const char* name;
  bool adaptive;
};

class SessionCoreLink : public ::testing::TestWithParam<ChainCase> {};

TEST_P(SessionCoreLink, LostVideoComesBackThroughTheRealChainAndRtcpFlows) {
  auto estimate = GetParam().adaptive ? LinkEstimateCell::make() : nullptr;
  std::optional<LinkEstimateCell::Watch> watch;
  if (estimate)
    watch.emplace(estimate->watch());
  CorePair pair(session_setup(estimate, 0xA0), session_setup(nullptr, 0xB0));
  const auto vp9 = video_codec_parameters(VideoCodec::Vp9{media::ChromaFormat::I420, false});
  auto video = webrtc::track_description_new(
      "kestrovan-s", kVideoTrackId, kVideoTrackId, rtc::MediaKind::Video,
      {{"", kVideoSsrc, webrtc::RTCRtpCodecCapability::of(vp9), vp9.payload_type}});
  ASSERT_TRUE(
      pair.a.core->add_transceiver_from_track(video, {webrtc::RTCRtpTransceiverDirection::SendOnly})
          .ok());
  auto audio = webrtc::track_description_new("kestrovan-audio-s", kAudioTrackId, kAudioTrackId,
                                             rtc::MediaKind::Audio, {{"", kAudioSsrc, {}, 111}});
  ASSERT_TRUE(pair.a.core->add_track(audio).ok());
  pair.negotiate(pair.a);
  ASSERT_TRUE(pair.run_until([&] { return pair.secure(); }, 10s));
  ASSERT_EQ(pair.a.core->interceptors().size(), GetParam().adaptive ? 12u : 8u);

  // Every 20th video datagram from the session is lost, resends included (the SRTP header is
  // in the clear: its SSRC says which stream).
  int rtp_datagrams = 0;
  int lost = 0;
  pair.lose = [&](bool from_a, const webrtc::TaggedDatagram& d) {
    const auto b0 = static_cast<uint8_t>(d.payload.at(0));
    if (!from_a || b0 < 128 || b0 > 191 || rtc::looks_like_rtcp(d.payload))
      return false;
    if (auto header = rtc::RtpPacketView::parse(d.payload); !header || header->ssrc() != kVideoSsrc)
      return false;
    if (++rtp_datagrams % 20 != 7)
      return false;
    ++lost;
    return true;
  };

  VideoRtpPacketizer packetizer{
      pair.now, std::make_unique<Vp9Payloader>(1), kVideoSsrc, 0, 0, vp9.payload_type};
  std::set<uint16_t> sent;
  uint16_t audio_seq = 0;
  for (int picture = 0; picture < 60; ++picture) {
    std::vector<uint8_t> bytes(6000, 0x11);
    bytes[0] = picture == 0 ? 0x82 : 0x86;
    auto packets = video_rtp_packetize(packetizer, bytes, pair.now);
    ASSERT_TRUE(packets.ok());
    for (auto& p : *packets) {
      sent.insert(p.header.sequence_number);
      ASSERT_TRUE(pair.a.core->sender_send_rtp({0}, std::move(p), pair.now).ok());
    }
    rtc::RtpPacket a;
    a.header = {.payload_type = 111, .sequence_number = audio_seq++, .ssrc = kAudioSsrc};
    a.payload = Bytes(80, std::byte{3});
    ASSERT_TRUE(pair.a.core->sender_send_rtp({1}, std::move(a), pair.now).ok());
    pair.run_for(33ms);
  }
  pair.lose = nullptr;
  pair.run_for(2s);
  ASSERT_GT(lost, 0);

  // The viewer's side: both streams opened, routed by the MID the packets carry, all video there.
  const auto& b = *pair.b.core;
  const auto mid_id =
      webrtc::StreamInfo{0, rtc::MediaKind::Video, "0", b.transceiver(0)->negotiated_codecs,
                         b.transceiver(0)->negotiated_extensions}
          .extension_id(rtc::kMidExtensionUri);
  ASSERT_TRUE(mid_id);
  std::set<uint16_t> received;
  size_t audio_received = 0;
  for (const auto& m : pair.b.received) {
    const auto* r = std::get_if<webrtc::ReceivedRtp>(&m);
    if (!r)
      continue;
    if (r->track_id == kVideoTrackId) {
      received.insert(r->packet.header.sequence_number);
      EXPECT_TRUE(r->packet.extension(*mid_id));
    } else if (r->track_id == kAudioTrackId) {
      ++audio_received;
    }
  }
  EXPECT_EQ(received, sent) << "lost " << lost << " of " << rtp_datagrams;
  EXPECT_EQ(audio_received, 60u);
  EXPECT_EQ(b.counters().rtp_unroutable, 0u);
  EXPECT_EQ(webrtc::testing::events_of<webrtc::CoreTrackEvent>(pair.b.events).size(), 2u);

  // RTCP went both ways: the viewer's NACKs reached the session, its reports the viewer.
  auto a_stats = pair.a.core->get_stats(pair.now);
  auto b_stats = b.get_stats(pair.now);
  const auto& out = std::get<webrtc::RTCOutboundRtpStreamStats>(*a_stats.get("OT20817"));
  const auto& in = std::get<webrtc::RTCInboundRtpStreamStats>(*b_stats.get("IT20817"));
  EXPECT_GT(out.nack_count, 0u);
  EXPECT_GT(in.nack_count, 0u);
  EXPECT_GT(out.packets_sent, sent.size());  // the resends
  EXPECT_EQ(pair.a.core->counters().srtp_failed + b.counters().srtp_failed, 0u);
  if (GetParam().adaptive) {
    // The transport-wide feedback fed the estimate, which the tap published.
    EXPECT_GT(watch->read().version, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Session,
                         SessionCoreLink,
                         ::testing::Values(ChainCase{"FixedBitrate", false},
                                           ChainCase{"AdaptiveBitrate", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrovan::session
