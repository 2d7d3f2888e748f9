// Our core against the real browser, inside a network namespace of its own (loopback only), on the
// real clock: Chromium answers the session's offer (video sendonly, audio sendrecv, the data
// section), candidates trickle both ways and ICE connects; then DTLS, "input" both ways, our video
// RTP counted by Chromium, and Chromium's fake microphone reaching our audio receiver.
#include <gtest/gtest.h>

#include <functional>

#include "webrtc/core/testing/chromium_peer_harness.h"
#include "webrtc/core/testing/core_test_harness.h"
#include "webrtc/interceptor/default_interceptors.h"

namespace kestrovan::webrtc {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

SteadyTime real_now() {
  return std::chrono::steady_clock::now();
}

// Moves everything between one core, its UDP socket and the Chromium driver, and keeps what each
// side reported. The stand-in for the driver layer above the core.
class ChromiumRun {
 public:
  ChromiumRun(PeerConnectionCore& core, testing::UdpPump& udp, testing::ChromiumPeer& peer)
      : core_(core), udp_(udp), peer_(peer) {}

  // What the driver does after set_local_description: our host candidate from the socket, then
  // the end of candidates.
  void gather() {
    RTCIceCandidateInit host;
    host.candidate =
        fmt::format("candidate:1 1 udp 2130706431 127.0.0.1 {} typ host", udp_.local_addr().port);
    ASSERT_TRUE(core_.add_local_candidate(host, real_now()).ok());
    ASSERT_TRUE(
        core_.add_local_candidate(RTCIceCandidateInit::end_of_candidates(), real_now()).ok());
  }

  // Runs rounds until `done`, a failure, or `limit`; `each_round` runs before every round.
  bool until(const std::function<bool()>& done,
             std::chrono::seconds limit,
             const std::function<void()>& each_round = {}) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (failed_ || std::chrono::steady_clock::now() > deadline)
        return false;
      if (each_round)
        each_round();
      round();
    }
    return true;
  }

  // The driver's stats command, answered.
  std::optional<json> chromium_stats() {
    peer_.send({{"cmd", "stats"}});
    stats_.reset();
    until([&] { return stats_.has_value(); }, 5s);
    return stats_;
  }

  bool answered = false;
  bool chromium_connected = false;  // its connectionState
  bool chromium_ice_connected = false;
  int candidates_sent = 0;
  int candidates_received = 0;
  std::vector<CoreEvent> events;
  std::vector<ReceivedMessage> received;
  std::vector<ReceivedDataChannelMessage> received_data;
  std::vector<json> chromium_events;
  // RTP of a track came out before the track's OnOpen event.
  bool rtp_before_its_open = false;

 private:
  bool opened(const std::string& track_id) const {
    for (const auto& t : testing::events_of<CoreTrackEvent>(events))
      if (const auto* o = std::get_if<TrackOpened>(&t); o && o->init.track_id == track_id)
        return true;
    return false;
  }

  void round() {
    while (auto e = core_.poll_event()) {
      if (auto* c = std::get_if<RTCIceCandidate>(&*e))
        unsent_.push_back(c->to_json());
      if (auto* s = std::get_if<RTCIceConnectionState>(&*e)) {
        EXPECT_NE(*s, RTCIceConnectionState::Failed);
      }
      events.push_back(std::move(*e));
    }
    // Until Chromium has our offer applied, our candidates wait.
    if (answered) {
      for (const auto& c : unsent_) {
        peer_.send({{"cmd", "candidate"},
                    {"candidate",
                     {{"candidate", c.candidate},
                      {"sdpMid", *c.sdp_mid},
                      {"sdpMLineIndex", *c.sdp_mline_index}}}});
        ++candidates_sent;
      }
      unsent_.clear();
    }
    while (auto m = core_.poll_received()) {
      if (const auto* r = std::get_if<ReceivedRtp>(&*m); r && !opened(r->track_id))
        rtp_before_its_open = true;
      received.push_back(std::move(*m));
    }
    while (auto m = core_.poll_received_data())
      received_data.push_back(std::get<ReceivedDataChannelMessage>(std::move(*m)));
    while (auto d = core_.poll_transmit()) {
      EXPECT_EQ(d->local_addr, udp_.local_addr());
      udp_.send(*d);
    }

    // Wait for a datagram, a driver event or the core's next deadline.
    auto wait = 20ms;
    if (auto t = core_.poll_timeout())
      wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(*t - real_now()), 0ms,
                        20ms);
    pollfd fds[2] = {{udp_.fd(), POLLIN, 0}, {peer_.event_fd(), POLLIN, 0}};
    ::poll(fds, 2, static_cast<int>(wait.count()));
    while (auto d = udp_.receive(real_now()))
      (void)core_.handle_datagram(*d);
    if (auto t = core_.poll_timeout(); t && *t <= real_now()) {
      EXPECT_TRUE(core_.handle_timeout(real_now()).ok());
    }
    peer_.read_available();
    while (auto e = peer_.take_line())
      on_chromium(std::move(*e));
  }

  void on_chromium(json e) {
    const std::string event = e["event"];
    if (event == "error" || event == "timeout") {
      ADD_FAILURE() << e.dump() << "\n" << peer_.stderr_text();
      failed_ = true;
    } else if (event == "answer") {
      auto r = core_.set_remote_description({RTCSdpType::Answer, e["sdp"]}, real_now());
      EXPECT_TRUE(r.ok()) << r.error().text << "\n" << e["sdp"].get<std::string>();
      answered = r.ok();
      failed_ = !r.ok();
    } else if (event == "candidate" && !e["candidate"].is_null()) {
      const auto& c = e["candidate"];
      RTCIceCandidateInit init{c["candidate"], c["sdpMid"], c["sdpMLineIndex"],
                               c.value("usernameFragment", std::string()), std::nullopt};
      auto r = core_.add_ice_candidate(init, real_now());
      EXPECT_TRUE(r.ok()) << r.error().text << ": " << c.dump();
      ++candidates_received;
    } else if (event == "iceConnectionState") {
      chromium_ice_connected = e["state"] == "connected" || e["state"] == "completed";
    } else if (event == "connectionState") {
      chromium_connected = e["state"] == "connected";
    } else if (event == "stats") {
      stats_ = e["report"];
    }
    chromium_events.push_back(std::move(e));
  }

  PeerConnectionCore& core_;
  testing::UdpPump& udp_;
  testing::ChromiumPeer& peer_;
  std::vector<RTCIceCandidateInit> unsent_;
  std::optional<json> stats_;
  bool failed_ = false;
};

// The session's line-up with the stack's default interceptors and their registry additions (the
// MID among them), so that Chromium puts the MID into its RTP.
CoreSetup chromium_setup() {
  CoreSetup s = testing::session_setup();
  InterceptorRegistry registry;
  register_default_interceptors(registry, s.media,
                                {.ntp = NtpMapping{real_now(), std::chrono::system_clock::now()}});
  s.interceptors = registry.build();
  return s;
}

const json* stats_entry(const json& report, std::string_view type, std::string_view kind = {}) {
  for (const auto& e : report)
    if (e.value("type", "") == type && (kind.empty() || e.value("kind", "") == kind))
      return &e;
  return nullptr;
}

uint64_t stats_number(const json* entry, const char* name) {
  return entry && entry->contains(name) ? (*entry)[name].get<uint64_t>() : 0;
}

#define KESTROVAN_CHROMIUM_PREAMBLE()                                       \
  KESTROVAN_REQUIRE_CHROMIUM_PEER();                                        \
  if (auto status = testing::rerun_in_network_namespace()) {                \
    EXPECT_EQ(*status, 0) << "the run inside the network namespace failed"; \
    return;                                                                 \
  }

TEST(CoreChromium, ChromiumAnswersAndIceConnectsBothWays) {
  KESTROVAN_CHROMIUM_PREAMBLE();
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
  ChromiumRun run(*core, udp, peer);
  run.gather();

  auto ours_connected = [&] {
    auto ice = testing::events_of<RTCIceConnectionState>(run.events);
    return !ice.empty() && ice.back() == RTCIceConnectionState::Connected;
  };
  EXPECT_TRUE(run.until([&] { return ours_connected() && run.chromium_ice_connected; }, 25s))
      << peer.stderr_text();
  EXPECT_TRUE(run.answered);
  EXPECT_GE(run.candidates_sent, 1);
  EXPECT_GE(run.candidates_received, 1);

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

TEST(CoreChromium, DtlsDataChannelAndRtpBothWays) {
  KESTROVAN_CHROMIUM_PREAMBLE();
  testing::UdpPump udp;
  auto core = testing::make_core(real_now(), chromium_setup());
  ASSERT_TRUE(core);
  testing::add_session_media(*core);
  const uint64_t input = 1;  // the core's id of the "input" channel add_session_media made
  auto offer = core->create_offer();
  ASSERT_TRUE(offer.ok());
  ASSERT_NE(offer->sdp.find(rtc::kMidExtensionUri), std::string::npos);
  ASSERT_TRUE(core->set_local_description(*offer, real_now()).ok());

  testing::ChromiumPeer peer(40);
  ASSERT_TRUE(peer.started());
  auto ready = peer.next_event(60s);
  ASSERT_TRUE(ready && (*ready)["event"] == "ready") << peer.stderr_text();
  // Its fake microphone first, so that its answer sends audio.
  peer.send({{"cmd", "getUserMedia"}, {"audio", true}, {"video", false}});
  peer.send({{"cmd", "offer"}, {"sdp", offer->sdp}});
  ChromiumRun run(*core, udp, peer);
  run.gather();

  auto channel_open_at_chromium = [&] {
    for (const auto& e : run.chromium_events)
      if (e["event"] == "channelOpen" && e["label"] == "input")
        return true;
    return false;
  };
  auto channel_open_here = [&] {
    for (const auto& e : testing::events_of<DataChannelStateEvent>(run.events))
      if (e.id == input && e.kind == 0)
        return true;
    return false;
  };
  ASSERT_TRUE(run.until(
      [&] {
        return core->connection_state() == RTCPeerConnectionState::Connected &&
               run.chromium_connected && channel_open_here() && channel_open_at_chromium();
      },
      25s))
      << "ours " << peer_connection_state_text(core->connection_state()) << ", Chromium "
      << run.chromium_connected << "\n"
      << peer.stderr_text();
  EXPECT_EQ(core->dtls_transport_state(), RTCDtlsTransportState::Connected);
  EXPECT_FALSE(core->dtls_remote_certificates().empty());

  // "input" both ways.
  ASSERT_TRUE(
      core->data_channel_send(input, {Bytes{std::byte{'h'}, std::byte{'i'}}, true}, real_now())
          .ok());
  peer.send({{"cmd", "send"}, {"label", "input"}, {"text", "from chromium"}});
  auto chromium_got_text = [&] {
    for (const auto& e : run.chromium_events)
      if (e["event"] == "message" && e["label"] == "input" && e.value("text", "") == "hi")
        return true;
    return false;
  };
  auto we_got_text = [&] {
    for (const auto& m : run.received_data)
      if (m.id == input && m.message.is_string &&
          std::string(reinterpret_cast<const char*>(m.message.data.data()),
                      m.message.data.size()) == "from chromium")
        return true;
    return false;
  };
  EXPECT_TRUE(run.until([&] { return chromium_got_text() && we_got_text(); }, 10s));

  // Our video RTP at 50 packets a second, and Chromium's microphone as it comes.
  const uint8_t video_pt = core->transceiver(0)->negotiated_codecs.front().payload_type;
  uint16_t seq = 0;
  auto last_sent = std::chrono::steady_clock::now();
  auto send_video = [&] {
    if (std::chrono::steady_clock::now() - last_sent < 20ms)
      return;
    last_sent = std::chrono::steady_clock::now();
    rtc::RtpPacket p;
    p.header.marker = true;
    p.header.payload_type = video_pt;
    p.header.sequence_number = seq;
    p.header.timestamp = 3000u * seq++;
    p.header.ssrc = 1111;
    p.payload = Bytes(300, std::byte{0x10});
    EXPECT_TRUE(core->sender_send_rtp(RTCRtpSenderId{0}, std::move(p), real_now()).ok());
  };
  const std::string audio_track = core->transceiver(1)->receiver->track.track_id;
  auto audio_rtp = [&] {
    size_t n = 0;
    for (const auto& m : run.received)
      if (const auto* r = std::get_if<ReceivedRtp>(&m); r && r->track_id == audio_track) {
        EXPECT_EQ(r->packet.header.payload_type, 111);
        ++n;
      }
    return n;
  };
  EXPECT_TRUE(run.until([&] { return audio_rtp() >= 20; }, 10s, send_video));
  auto opens = testing::events_of<CoreTrackEvent>(run.events);
  ASSERT_FALSE(opens.empty());
  const auto* open = std::get_if<TrackOpened>(&opens.front());
  ASSERT_TRUE(open);
  EXPECT_EQ(open->init.receiver_id.index, 1u);
  EXPECT_EQ(open->init.track_id, audio_track);
  EXPECT_FALSE(run.rtp_before_its_open);

  auto first = run.chromium_stats();
  const auto ours_first = core->get_stats(real_now()).all<RTCTransportStats>().at(0)->bytes_sent;
  run.until([] { return false; }, 1s, send_video);
  auto second = run.chromium_stats();
  ASSERT_TRUE(first && second);
  const auto* video_in = stats_entry(*second, "inbound-rtp", "video");
  ASSERT_TRUE(video_in) << second->dump();
  EXPECT_GT(stats_number(video_in, "packetsReceived"),
            stats_number(stats_entry(*first, "inbound-rtp", "video"), "packetsReceived"));
  for (const char* counter : {"bytesSent", "bytesReceived"})
    EXPECT_GT(stats_number(stats_entry(*second, "transport"), counter),
              stats_number(stats_entry(*first, "transport"), counter))
        << counter;
  auto ours = core->get_stats(real_now());
  const auto* transport = ours.all<RTCTransportStats>().at(0);
  EXPECT_GT(transport->bytes_sent, ours_first);
  EXPECT_GT(transport->bytes_received, 0u);
  EXPECT_EQ(core->counters().srtp_failed, 0u);
  peer.send({{"cmd", "close"}});
}

}  // namespace
}  // namespace kestrovan::webrtc
