// The session's view of a real peer connection, against a second real connection on loopback: a
// viewer that answers the AV1-first offer with VP9 only gets VP9 on its line, and the packets the
// session writes after switching the codec reach it with VP9's payload type and the session's
// SSRC; the transport's byte counters come with the selected pair's reading.
#include <gtest/gtest.h>

#include "session/media/media_caps.h"
#include "session/session_negotiate.h"
#include "webrtc/testing/peer_connection_test_support.h"

namespace kestrovan::session {
namespace {

using namespace std::chrono_literals;
using webrtc::testing::RecordingHandler;
using webrtc::testing::run;

const VideoCodec kAv1 = VideoCodec::Av1{false};
const VideoCodec kVp9 = VideoCodec::Vp9{media::ChromaFormat::I420, false};
constexpr uint32_t kSsrc = 0x2468ACE0;

std::shared_ptr<webrtc::PeerConnection> build(
    std::span<const VideoCodec> codecs,
    std::shared_ptr<webrtc::PeerConnectionEventHandler> handler,
    runtime::TaskScheduler& scheduler) {
  rtc::MediaSetup media;
  register_session_media(media, codecs);
  auto builder = webrtc::testing::loopback_builder(std::move(handler));
  builder = webrtc::peer_connection_builder_with_media(std::move(builder), std::move(media));
  auto built =
      run(scheduler, [&] { return webrtc::peer_connection_builder_build(std::move(builder)); });
  EXPECT_TRUE(built.ok()) << built.error().message();
  return built.ok() ? built.value() : nullptr;
}

TEST(SessionPeerTest, AVp9OnlyViewerReceivesTheSwitchedCodecOnTheSendersTrack) {
  runtime::TaskScheduler scheduler(2);
  auto events = std::make_shared<SessionEventQueue>();
  const std::vector<VideoCodec> offered{kAv1, kVp9};
  auto ours = build(offered, session_event_handler(events), scheduler);
  auto viewer_handler = std::make_shared<RecordingHandler>();
  const std::vector<VideoCodec> viewer_codecs{kVp9};
  auto viewer = build(viewer_codecs, viewer_handler, scheduler);
  ASSERT_TRUE(ours && viewer);
  const auto session_id = protocol::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8").value();
  auto peer = peer_connection_session_peer(ours, session_id, events);

  run(scheduler, [&]() -> boost::asio::awaitable<bool> {
    co_await peer->add_video(offered, kSsrc);
    co_await peer->create_input_channel();
    co_return true;
  });
  const auto offer = run(scheduler, [&] { return peer->create_offer(); });
  ASSERT_TRUE(run(scheduler, [&] {
                return viewer->set_remote_description(
                    webrtc::RTCSessionDescription::offer(offer).value());
              }).ok());
  auto answer = run(scheduler, [&] { return viewer->create_answer(); });
  ASSERT_TRUE(answer.ok());
  ASSERT_TRUE(run(scheduler, [&] { return viewer->set_local_description(*answer); }).ok());
  ASSERT_EQ(answer->sdp.find("AV1/90000"), std::string::npos) << answer->sdp;
  // What the loop does with the viewer's first answer: the codec the answer took replaces the
  // offered first one before the answer is applied.
  run(scheduler, [&]() -> boost::asio::awaitable<bool> {
    co_await peer->switch_video_codec(kVp9);
    co_await peer->apply_answer(answer->sdp);
    co_return true;
  });

  bool connected = false;
  ASSERT_TRUE(webrtc::testing::until_news(*viewer_handler->news, [&] {
    while (auto event = events->try_pop()) {
      if (auto* local = std::get_if<LocalCandidateEvent>(&*event)) {
        EXPECT_TRUE(
            run(scheduler, [&] { return viewer->add_ice_candidate(local->candidate); }).ok());
      } else if (auto* change = std::get_if<StateChangeEvent>(&*event)) {
        connected |= change->state == webrtc::RTCPeerConnectionState::Connected;
      }
    }
    for (auto& c : viewer_handler->take_candidates()) {
      if (!c.candidate.empty()) {
        EXPECT_TRUE(run(scheduler, [&] { return peer->add_remote_candidate(c); }).ok());
      }
    }
    return connected && viewer_handler->reached(webrtc::RTCPeerConnectionState::Connected);
  }));

  const auto info = run(scheduler, [&] { return peer->video_send_info(); });
  const uint8_t vp9_type = video_codec_parameters(kVp9).payload_type;
  EXPECT_EQ(info.payload_type, vp9_type);
  EXPECT_EQ(info.ssrc, kSsrc);

  // The session's writes leave on the line's bound track and reach the viewer.
  std::shared_ptr<webrtc::RemoteTrack> track;
  std::optional<rtc::RtpPacket> received;
  for (uint16_t seq = 1; !received && seq < 200; ++seq) {
    rtc::RtpPacket packet;
    packet.header.payload_type = info.payload_type;
    packet.header.ssrc = info.ssrc;
    packet.header.sequence_number = seq;
    packet.header.timestamp = 90 * seq;
    packet.header.marker = true;
    packet.payload = Bytes(100, std::byte{0x80});
    const auto written = run(scheduler, [&] { return peer->write_video(packet); });
    ASSERT_FALSE(written.has_value()) << *written;
    if (!track)
      track = viewer_handler->first_track();
    if (!track) {
      std::this_thread::sleep_for(20ms);
      continue;
    }
    auto event = run(scheduler, [&] { return track->read(); });
    ASSERT_TRUE(event.has_value());
    if (auto* rtp = std::get_if<webrtc::track_event::OnRtpPacket>(&*event))
      received = rtp->packet;
  }
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->header.payload_type, vp9_type);
  EXPECT_EQ(received->header.ssrc, kSsrc);

  // One reading carries the selected pair with the transport's counters: the packets and the
  // handshakes above moved bytes both ways. Its pair is the one the ICE transport names.
  const auto reading = run(scheduler, [&] { return peer->read_connection(); });
  ASSERT_TRUE(reading.pair.has_value());
  EXPECT_EQ(reading.pair->path, protocol::NetworkPath::Lan);
  ASSERT_TRUE(reading.bytes.has_value());
  EXPECT_GT(reading.bytes->first, 100u * 10);
  EXPECT_GT(reading.bytes->second, 0u);
  const auto pair = run(scheduler, [&] { return peer->selected_pair(); });
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->path, reading.pair->path);
  EXPECT_EQ(pair->local.type, reading.pair->local.type);
  EXPECT_EQ(pair->local.address, reading.pair->local.address);
  EXPECT_EQ(pair->local.port, reading.pair->local.port);

  (void)run(scheduler, [&] { return peer->close(); });
  (void)run(scheduler, [&] { return viewer->close(); });
  viewer_handler->forget();
}

}  // namespace
}  // namespace kestrovan::session
