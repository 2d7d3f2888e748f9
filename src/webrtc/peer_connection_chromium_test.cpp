// A whole peer connection of ours against the real browser, inside a network namespace of the
// test's own (loopback only): Chromium, driven through tests/peers/, answers our offer, candidates
// trickle both ways through our event handler, both reach connected, "input" carries text both
// ways, and Chromium's fake microphone reaches us through on_track, its OnOpen before its RTP.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "webrtc/testing/chromium_signalling.h"
#include "webrtc/core/testing/chromium_peer_harness.h"
#include "webrtc/core/testing/core_test_harness.h"
#include "webrtc/interceptor/default_interceptors.h"
#include "webrtc/testing/peer_connection_test_support.h"
#include "runtime/testing/fake_runtime.h"

namespace kestrovan::webrtc {

using namespace kestrovan::runtime;
namespace {

using namespace std::chrono_literals;
using namespace testing;
using nlohmann::json;

TEST(PeerConnectionChromium, ConnectsWithInputBothWaysAndTheMicrophoneArrivesThroughOnTrack) {
  KESTROVAN_REQUIRE_CHROMIUM_PEER();
  if (auto status = rerun_in_network_namespace()) {
    EXPECT_EQ(*status, 0) << "the run inside the network namespace failed";
    return;
  }
  // What the driver and the agent said, for a failure to show.
  LogCapture log("");
  auto said = [&] {
    std::string out;
    const auto lines = log.lines();
    for (size_t i = lines.size() > 60 ? lines.size() - 60 : 0; i < lines.size(); ++i)
      out += lines[i] + "\n";
    return out;
  };
  TaskScheduler scheduler(2);
  auto handler = std::make_shared<RecordingHandler>();
  // The session's codecs with the stack's default interceptors (the MID extension among them).
  MediaSetup media = session_media();
  InterceptorRegistry registry;
  register_default_interceptors(
      registry, media,
      {.ntp = NtpMapping{std::chrono::steady_clock::now(), std::chrono::system_clock::now()}});
  auto builder = peer_connection_builder_with_media(loopback_builder(handler), std::move(media));
  builder = peer_connection_builder_with_interceptors(std::move(builder), registry.build());
  auto pc = run(scheduler, [&] { return peer_connection_builder_build(std::move(builder)); });
  ASSERT_TRUE(pc.ok()) << pc.error().text;
  auto connection = *pc;
  auto input = run(scheduler, [&] { return connection->create_data_channel("input"); });
  ASSERT_TRUE(input.ok());
  auto channel = *input;
  ASSERT_TRUE(run(scheduler, [&] {
                return connection->add_transceiver_from_kind(
                    rtc::MediaKind::Audio,
                    RTCRtpTransceiverInit{RTCRtpTransceiverDirection::RecvOnly, {}});
              }).ok());
  auto offer = run(scheduler, [&] { return connection->create_offer(); });
  ASSERT_TRUE(offer.ok());
  ASSERT_TRUE(run(scheduler, [&] { return connection->set_local_description(*offer); }).ok());

  ChromiumPeer peer(60);
  ASSERT_TRUE(peer.started());
  auto ready = peer.next_event(60s);
  ASSERT_TRUE(ready && (*ready)["event"] == "ready") << peer.stderr_text();
  peer.send({{"cmd", "getUserMedia"}, {"audio", true}, {"video", false}});
  peer.send({{"cmd", "offer"}, {"sdp", offer->sdp}});
  Signalling signalling(scheduler, *connection, *handler, peer);

  ASSERT_TRUE(signalling.until(
      [&] {
        return handler->reached(RTCPeerConnectionState::Connected) &&
               signalling.chromium_saw("connectionState", "state", "connected") &&
               signalling.chromium_saw("channelOpen", "label", "input");
      },
      40s))
      << said() << json(signalling.events).dump() << "\n"
      << peer.stderr_text();
  EXPECT_EQ(static_cast<int>(RTCPeerConnectionState::Connected), 3);

  // "input" both ways.
  ASSERT_TRUE(signalling.until(
      [&] { return run(scheduler, [&] { return channel->send_text("from the streamer"); }).ok(); },
      10s));
  peer.send({{"cmd", "send"}, {"label", "input"}, {"text", "from chromium"}});
  EXPECT_TRUE(signalling.until(
      [&] { return signalling.chromium_saw("message", "text", "from the streamer"); }, 10s));
  std::optional<DataChannelEvent> got;
  do {
    got = run(scheduler, [&] { return channel->recv(); });
  } while (got && got->code != DataChannelEventCode::TextMessage);
  ASSERT_TRUE(got && got->message);
  EXPECT_EQ(text_of(*got->message), "from chromium");

  // The microphone: on_track, then OnOpen first in the track's queue, then its RTP.
  ASSERT_TRUE(signalling.until([&] { return handler->first_track() != nullptr; }, 10s));
  auto track = handler->first_track();
  EXPECT_EQ(run(scheduler, [&] { return track->kind(); }), rtc::MediaKind::Audio);
  auto first = run(scheduler, [&] { return track->read(); });
  ASSERT_TRUE(first);
  EXPECT_EQ(track_event_name(*first), "OnOpen");
  // Chromium's sender reports come in the same queue, between the packets when they will.
  int rtp = 0;
  for (int read = 0; rtp < 5 && read < 50; ++read) {
    auto next = run(scheduler, [&] { return track->read(); });
    ASSERT_TRUE(next);
    if (track_event_name(*next) == "OnRtcpPacket")
      continue;
    ASSERT_EQ(track_event_name(*next), "OnRtpPacket");
    EXPECT_EQ(std::get<track_event::OnRtpPacket>(*next).packet.header.payload_type, 111);
    ++rtp;
  }
  EXPECT_EQ(rtp, 5);

  peer.send({{"cmd", "close"}});
  EXPECT_TRUE(run(scheduler, [&] { return connection->close(); }).ok());
  handler->forget();
}

}  // namespace
}  // namespace kestrovan::webrtc
