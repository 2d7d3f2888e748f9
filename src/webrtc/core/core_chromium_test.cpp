// Our core against the real browser: Chromium answers the session's offer (video sendonly, audio
// sendrecv, the data section), candidates trickle both ways, and ICE connects on both sides.
// Runs inside a network namespace of its own, loopback only, on the real clock.
#include <gtest/gtest.h>

#include "webrtc/core/chromium_peer_harness.h"
#include "webrtc/core/core_test_harness.h"

namespace kestrovan::webrtc {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

SteadyTime real_now() {
  return std::chrono::steady_clock::now();
}

TEST(CoreChromium, ChromiumAnswersAndIceConnectsBothWays) {
  KESTROVAN_REQUIRE_CHROMIUM_PEER();
  if (auto status = testing::rerun_in_network_namespace()) {
    EXPECT_EQ(*status, 0) << "the run inside the network namespace failed";
    return;
  }

  testing::UdpPump udp;
  auto core = testing::make_core(real_now());
  ASSERT_TRUE(core);
  testing::add_session_media(*core);
  auto offer = core->create_offer();
  ASSERT_TRUE(offer.ok());
  ASSERT_TRUE(core->set_local_description(*offer, real_now()).ok());

  testing::ChromiumPeer peer(30);
  ASSERT_TRUE(peer.started());
  // Starting the browser may take long on a busy machine; the run itself is bounded from here.
  auto ready = peer.next_event(60s);
  ASSERT_TRUE(ready && (*ready)["event"] == "ready") << peer.stderr_text();
  peer.send({{"cmd", "offer"}, {"sdp", offer->sdp}});

  // What the driver of the layer above would do after set_local_description: our host candidate
  // from the socket, then the end of candidates.
  RTCIceCandidateInit host;
  host.candidate =
      fmt::format("candidate:1 1 udp 2130706431 127.0.0.1 {} typ host", udp.local_addr().port);
  ASSERT_TRUE(core->add_local_candidate(host, real_now()).ok());
  ASSERT_TRUE(core->add_local_candidate(RTCIceCandidateInit::end_of_candidates(), real_now()).ok());

  bool answered = false;
  bool ours_connected = false;
  bool chromium_connected = false;
  int candidates_sent = 0;
  int candidates_received = 0;
  std::vector<RTCIceCandidateInit> unsent;  // until Chromium has our offer applied, they wait
  const auto deadline = std::chrono::steady_clock::now() + 25s;
  while (!(ours_connected && chromium_connected) && std::chrono::steady_clock::now() < deadline) {
    // Core outputs: events and datagrams.
    while (auto e = core->poll_event()) {
      if (auto* c = std::get_if<RTCIceCandidate>(&*e))
        unsent.push_back(c->to_json());
      if (auto* s = std::get_if<RTCIceConnectionState>(&*e)) {
        ours_connected = *s == RTCIceConnectionState::Connected;
        ASSERT_NE(*s, RTCIceConnectionState::Failed);
      }
    }
    if (answered) {
      for (const auto& c : unsent) {
        peer.send({{"cmd", "candidate"},
                   {"candidate",
                    {{"candidate", c.candidate},
                     {"sdpMid", *c.sdp_mid},
                     {"sdpMLineIndex", *c.sdp_mline_index}}}});
        ++candidates_sent;
      }
      unsent.clear();
    }
    while (auto d = core->poll_transmit()) {
      EXPECT_EQ(d->local_addr, udp.local_addr());
      udp.send(*d);
    }

    // Wait for a datagram, a driver event or the core's next deadline.
    auto wait = 50ms;
    if (auto t = core->poll_timeout())
      wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(*t - real_now()), 0ms,
                        50ms);
    pollfd fds[2] = {{udp.fd(), POLLIN, 0}, {peer.event_fd(), POLLIN, 0}};
    ::poll(fds, 2, static_cast<int>(wait.count()));
    while (auto d = udp.receive(real_now()))
      (void)core->handle_datagram(*d);
    if (auto t = core->poll_timeout(); t && *t <= real_now()) {
      ASSERT_TRUE(core->handle_timeout(real_now()).ok());
    }
    peer.read_available();
    while (auto e = peer.take_line()) {
      const std::string event = (*e)["event"];
      if (event == "error" || event == "timeout") {
        FAIL() << e->dump() << "\n" << peer.stderr_text();
      }
      if (event == "answer") {
        auto r = core->set_remote_description({RTCSdpType::Answer, (*e)["sdp"]}, real_now());
        ASSERT_TRUE(r.ok()) << r.error().text << "\n" << (*e)["sdp"].get<std::string>();
        answered = true;
      } else if (event == "candidate" && !(*e)["candidate"].is_null()) {
        const auto& c = (*e)["candidate"];
        RTCIceCandidateInit init{c["candidate"], c["sdpMid"], c["sdpMLineIndex"],
                                 c.value("usernameFragment", std::string()), std::nullopt};
        auto r = core->add_ice_candidate(init, real_now());
        EXPECT_TRUE(r.ok()) << r.error().text << ": " << c.dump();
        ++candidates_received;
      } else if (event == "iceConnectionState") {
        chromium_connected = (*e)["state"] == "connected" || (*e)["state"] == "completed";
      }
    }
  }
  EXPECT_TRUE(answered);
  EXPECT_TRUE(ours_connected) << peer.stderr_text();
  EXPECT_TRUE(chromium_connected) << peer.stderr_text();
  EXPECT_GE(candidates_sent, 1);
  EXPECT_GE(candidates_received, 1);

  // Our view of the connection: controlling, a pair with Chromium's loopback candidate.
  EXPECT_TRUE(core->ice_is_controlling());
  auto pair = core->selected_candidate_pair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->remote.address, "127.0.0.1");
  EXPECT_EQ(pair->local.port, udp.local_addr().port);
  // What Chromium agreed to: it receives our video and audio (it has no microphone here) and
  // takes the data section.
  const auto answer = core->current_remote_description()->sdp;
  EXPECT_NE(answer.find("a=recvonly"), std::string::npos) << answer;
  EXPECT_NE(answer.find("m=application 9"), std::string::npos) << answer;
  EXPECT_EQ(core->transceiver(0)->current_direction, RTCRtpTransceiverDirection::SendOnly);
  EXPECT_EQ(core->transceiver(0)->negotiated_codecs.front().mime_type, "video/AV1");
  EXPECT_EQ(core->transceiver(1)->negotiated_codecs.front().mime_type, "audio/opus");
  peer.send({{"cmd", "close"}});
}

}  // namespace
}  // namespace kestrovan::webrtc
