// Two cores in memory, on the manual time line: DTLS and the connection state, SRTP both ways on
// audio and video with OnOpen before any RTP, RTCP to the track it concerns, close_notify, and what
// is dropped before the secure transport is up.
#include <gtest/gtest.h>

#include "rtc/dtls_certificate.h"
#include "rtc/dtls_endpoint.h"
#include "webrtc/core/peer_connection_core.h"
#include "webrtc/core/testing/core_test_harness.h"

namespace kestrovan::webrtc {
namespace {

using namespace std::chrono_literals;
using testing::CorePair;
using testing::events_of;
using testing::Side;

constexpr uint32_t kVideoA = 1111, kAudioA = 2222, kVideoB = 3333, kAudioB = 4444;

// Both sides send and receive audio and video; `a` offers.
void add_two_way_media(CorePair& pair) {
  ASSERT_TRUE(
      pair.a.core->add_track(testing::track(rtc::MediaKind::Video, "a-video", kVideoA)).ok());
  ASSERT_TRUE(
      pair.a.core->add_track(testing::track(rtc::MediaKind::Audio, "a-audio", kAudioA)).ok());
  ASSERT_TRUE(
      pair.b.core->add_track(testing::track(rtc::MediaKind::Video, "b-video", kVideoB)).ok());
  ASSERT_TRUE(
      pair.b.core->add_track(testing::track(rtc::MediaKind::Audio, "b-audio", kAudioB)).ok());
}

rtc::RtpPacket rtp(uint32_t ssrc, uint8_t pt, uint16_t seq) {
  rtc::RtpPacket p;
  p.header.ssrc = ssrc;
  p.header.payload_type = pt;
  p.header.sequence_number = seq;
  p.header.timestamp = seq * 3000u;
  p.payload = Bytes(100, std::byte{static_cast<uint8_t>(seq)});
  return p;
}

// What the first output gave one track, of one kind (ReceivedRtp or ReceivedRtcp), in order.
template <class Received>
std::vector<const Received*> of_track(const Side& s, std::string_view track) {
  std::vector<const Received*> out;
  for (const auto& m : s.received)
    if (const auto* r = std::get_if<Received>(&m); r && r->track_id == track)
      out.push_back(r);
  return out;
}

std::vector<const ReceivedRtp*> rtp_of(const Side& s, std::string_view track) {
  return of_track<ReceivedRtp>(s, track);
}

std::vector<const ReceivedRtcp*> rtcp_of(const Side& s, std::string_view track) {
  return of_track<ReceivedRtcp>(s, track);
}

std::vector<RTCTrackEventInit> opened(const Side& s) {
  std::vector<RTCTrackEventInit> out;
  for (const auto& t : events_of<CoreTrackEvent>(s.events))
    if (const auto* o = std::get_if<TrackOpened>(&t))
      out.push_back(o->init);
  return out;
}

// Negotiated and connected with ICE and DTLS.
void connect(CorePair& pair) {
  pair.negotiate(pair.a);
  ASSERT_TRUE(pair.run_until([&] { return pair.secure(); }, 10s))
      << "a: " << peer_connection_state_text(pair.a.core->connection_state())
      << " b: " << peer_connection_state_text(pair.b.core->connection_state());
}

TEST(CoreMedia, DtlsConnectsWithTheRolesOfTheAnswerAndTheConnectionStateFollows) {
  CorePair pair;
  add_two_way_media(pair);
  EXPECT_EQ(pair.a.core->connection_state(), RTCPeerConnectionState::New);
  connect(pair);
  for (Side* s : {&pair.a, &pair.b}) {
    EXPECT_EQ(events_of<RTCPeerConnectionState>(s->events),
              (std::vector{RTCPeerConnectionState::Connecting, RTCPeerConnectionState::Connected}));
    EXPECT_EQ(s->core->dtls_transport_state(), RTCDtlsTransportState::Connected);
    // The peer presented the certificate its fingerprint names.
    auto certs = s->core->dtls_remote_certificates();
    ASSERT_EQ(certs.size(), 1u);
    EXPECT_EQ(certs[0], pair.other(*s).core->certificate()->der());
    EXPECT_EQ(s->core->local_fingerprints().at(0).to_string(),
              s->core->certificate()->sdp_fingerprint());
  }
  // The answerer took "active": it is the DTLS client.
  auto stats = pair.b.core->get_stats(pair.now);
  ASSERT_EQ(stats.all<RTCTransportStats>().size(), 1u);
  EXPECT_EQ(stats.all<RTCTransportStats>()[0]->dtls_role, "client");
  EXPECT_EQ(stats.all<RTCTransportStats>()[0]->srtp_cipher, "SRTP_AEAD_AES_128_GCM");
}

TEST(CoreMedia, TheConnectionStateFollowsTheLinkAndFailsForGood) {
  CorePair pair;
  add_two_way_media(pair);
  connect(pair);
  // No datagram either way: ICE, and with it the connection, is disconnected, then back.
  pair.link_up = false;
  ASSERT_TRUE(pair.run_until(
      [&] { return pair.a.core->connection_state() == RTCPeerConnectionState::Disconnected; },
      30s));
  pair.link_up = true;
  ASSERT_TRUE(pair.run_until([&] { return pair.secure(); }, 30s));
  // Down for good: failed, with DTLS still connected underneath.
  pair.link_up = false;
  ASSERT_TRUE(pair.run_until(
      [&] { return pair.a.core->connection_state() == RTCPeerConnectionState::Failed; }, 120s));
  EXPECT_EQ(pair.a.core->dtls_transport_state(), RTCDtlsTransportState::Connected);
  EXPECT_EQ(events_of<RTCPeerConnectionState>(pair.a.events),
            (std::vector{RTCPeerConnectionState::Connecting, RTCPeerConnectionState::Connected,
                         RTCPeerConnectionState::Disconnected, RTCPeerConnectionState::Connected,
                         RTCPeerConnectionState::Disconnected, RTCPeerConnectionState::Failed}));
}

TEST(CoreMedia, APeerWhoseCertificateTheFingerprintDoesNotNameFailsAndGetsNoMedia) {
  CorePair pair;
  add_two_way_media(pair);
  // The answer reaches `a` with the fingerprint of a certificate `b` does not hold.
  const auto stranger = rtc::DtlsCertificate::generate(testing::kWallClock);
  pair.negotiate(pair.a, {}, [&](std::string& sdp) {
    const std::string theirs = pair.b.core->certificate()->sdp_fingerprint();
    for (size_t at; (at = sdp.find(theirs)) != std::string::npos;)
      sdp.replace(at, theirs.size(), stranger->sdp_fingerprint());
  });
  ASSERT_TRUE(pair.run_until(
      [&] { return pair.a.core->connection_state() == RTCPeerConnectionState::Failed; }, 10s));
  EXPECT_EQ(pair.a.core->dtls_transport_state(), RTCDtlsTransportState::Failed);
  EXPECT_NE(pair.b.core->connection_state(), RTCPeerConnectionState::Connected);
  // Nothing goes out keyed by the refused handshake.
  ASSERT_TRUE(pair.a.core->sender_send_rtp(RTCRtpSenderId{0}, rtp(kVideoA, 45, 1), pair.now).ok());
  EXPECT_EQ(pair.a.core->counters().media_before_secure_transport, 1u);
  pair.run_for(100ms);
  EXPECT_TRUE(rtp_of(pair.b, "a-video").empty());
}

TEST(CoreMedia, SrtpCarriesAudioAndVideoBothWaysEachStreamOpeningBeforeItsRtp) {
  CorePair pair;
  add_two_way_media(pair);
  connect(pair);
  // b takes no events yet: its core holds the RTP of the new streams back.
  pair.b.take_events = false;
  struct Send {
    Side* from;
    uint32_t ssrc;
    uint8_t pt;
  } sends[] = {{&pair.a, kVideoA, 45},
               {&pair.a, kAudioA, 111},
               {&pair.b, kVideoB, 45},
               {&pair.b, kAudioB, 111}};
  constexpr int kPackets = 20;
  for (int i = 0; i < kPackets; ++i)
    for (const auto& s : sends) {
      const size_t index = s.ssrc == kVideoA || s.ssrc == kVideoB ? 0 : 1;
      ASSERT_TRUE(
          s.from->core
              ->sender_send_rtp(RTCRtpSenderId{index}, rtp(s.ssrc, s.pt, uint16_t(i)), pair.now)
              .ok());
    }
  pair.run_for(200ms);
  EXPECT_EQ(rtp_of(pair.a, "b-video").size(), static_cast<size_t>(kPackets));
  EXPECT_TRUE(rtp_of(pair.b, "a-video").empty());
  EXPECT_TRUE(rtp_of(pair.b, "a-audio").empty());

  pair.b.take_events = true;
  pair.run_for(10ms);
  for (Side* s : {&pair.a, &pair.b}) {
    const bool is_a = s == &pair.a;
    const std::string peer = is_a ? "b" : "a";
    auto opens = opened(*s);
    ASSERT_EQ(opens.size(), 2u);
    // Receiver ids are the transceivers' positions; track and stream ids come from the msid.
    EXPECT_EQ(opens[0].receiver_id.index, 0u);
    EXPECT_EQ(opens[0].track_id, peer + "-video");
    EXPECT_EQ(opens[0].stream_ids, std::vector<std::string>{"app"});
    EXPECT_EQ(opens[0].ssrc, is_a ? kVideoB : kVideoA);
    EXPECT_EQ(opens[1].track_id, peer + "-audio");
    for (const char* kind : {"-video", "-audio"}) {
      auto got = rtp_of(*s, peer + kind);
      ASSERT_EQ(got.size(), static_cast<size_t>(kPackets)) << peer + kind;
      for (int i = 0; i < kPackets; ++i) {
        EXPECT_EQ(got[i]->packet.header.sequence_number, i);
        EXPECT_EQ(got[i]->packet.payload, rtp(0, 0, uint16_t(i)).payload);
      }
    }
  }
  EXPECT_EQ(pair.a.core->counters().srtp_failed + pair.b.core->counters().srtp_failed, 0u);
  EXPECT_EQ(pair.a.core->counters().rtp_unroutable + pair.b.core->counters().rtp_unroutable, 0u);

  // The statistics of what went and came.
  auto a = pair.a.core->get_stats(pair.now);
  auto b = pair.b.core->get_stats(pair.now);
  const auto* out = std::get_if<RTCOutboundRtpStreamStats>(a.get("OT1111"));
  const auto* in = std::get_if<RTCInboundRtpStreamStats>(b.get("IT1111"));
  ASSERT_TRUE(out && in);
  EXPECT_EQ(out->packets_sent, static_cast<uint64_t>(kPackets));
  EXPECT_EQ(out->bytes_sent, kPackets * 100u);
  EXPECT_EQ(in->packets_received, static_cast<uint64_t>(kPackets));
  EXPECT_EQ(in->packets_lost, 0);
  EXPECT_EQ(in->track_identifier, "a-video");
  const auto* codec = std::get_if<RTCCodecStats>(b.get(in->codec_id));
  ASSERT_TRUE(codec);
  EXPECT_EQ(codec->mime_type, "video/AV1");
  const auto* transport = a.all<RTCTransportStats>().at(0);
  EXPECT_GT(transport->bytes_sent, kPackets * 2 * 100u);
  EXPECT_GT(transport->bytes_received, kPackets * 2 * 100u);
  const auto* selected =
      std::get_if<RTCIceCandidatePairStats>(a.get(transport->selected_candidate_pair_id));
  ASSERT_TRUE(selected);
  EXPECT_TRUE(selected->selected);
  EXPECT_GT(selected->bytes_sent, kPackets * 2 * 100u);
  EXPECT_TRUE(a.get(selected->local_candidate_id));
  EXPECT_TRUE(a.get(selected->remote_candidate_id));

  // A sender's selector: its stream and what that refers to, nothing of the other streams.
  auto only = pair.a.core->get_stats(pair.now, StatsSelector::of(RTCRtpSenderId{0}));
  EXPECT_EQ(only.all<RTCOutboundRtpStreamStats>().size(), 1u);
  EXPECT_TRUE(only.all<RTCInboundRtpStreamStats>().empty());
  EXPECT_TRUE(only.all<RTCPeerConnectionStats>().empty());
  EXPECT_TRUE(only.get(only.all<RTCOutboundRtpStreamStats>()[0]->codec_id));
  EXPECT_EQ(only.all<RTCIceCandidatePairStats>().size(), 1u);
  auto receiver = pair.a.core->get_stats(pair.now, StatsSelector::of(RTCRtpReceiverId{1}));
  ASSERT_EQ(receiver.all<RTCInboundRtpStreamStats>().size(), 1u);
  EXPECT_EQ(receiver.all<RTCInboundRtpStreamStats>()[0]->ssrc, kAudioB);
}

TEST(CoreMedia, RtcpReachesTheTrackItConcerns) {
  CorePair pair;
  add_two_way_media(pair);
  connect(pair);
  // b asks a for a key frame of a's video and reports on it; b's audio sender sends a report of
  // its own and says goodbye.
  rtc::RtcpBatch feedback{rtc::PictureLossIndication{kVideoB, kVideoA},
                          rtc::ReceiverReport{kVideoB, {rtc::ReportBlock{.ssrc = kVideoA}}, {}}};
  ASSERT_TRUE(pair.b.core->receiver_send_rtcp(RTCRtpReceiverId{0}, feedback, pair.now).ok());
  rtc::RtcpBatch report{rtc::SenderReport{.ssrc = kAudioB}, rtc::Goodbye{{kAudioB}, ""}};
  ASSERT_TRUE(pair.b.core->sender_send_rtcp(RTCRtpSenderId{1}, report, pair.now).ok());
  // Our own report about nobody goes nowhere.
  rtc::RtcpBatch stray{rtc::PictureLossIndication{kVideoB, 0xDEAD}};
  ASSERT_TRUE(pair.b.core->receiver_send_rtcp(RTCRtpReceiverId{0}, stray, pair.now).ok());
  pair.run_for(100ms);

  auto local = rtcp_of(pair.a, "a-video");
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local[0]->packets, feedback);
  // Under the remote track: a's receiver of b's audio (its track id from the msid).
  auto remote = rtcp_of(pair.a, "b-audio");
  ASSERT_EQ(remote.size(), 1u);
  EXPECT_EQ(remote[0]->packets, report);
  EXPECT_EQ(pair.a.core->counters().rtcp_unroutable, 1u);
  auto stats = pair.a.core->get_stats(pair.now);
  EXPECT_EQ(std::get<RTCOutboundRtpStreamStats>(*stats.get("OT1111")).pli_count, 1u);

  // Errors of the three calls.
  EXPECT_EQ(pair.a.core->sender_send_rtp(RTCRtpSenderId{7}, rtp(1, 45, 0), pair.now).error().text,
            "RTPSender not existed");
  EXPECT_EQ(pair.a.core->receiver_send_rtcp(RTCRtpReceiverId{9}, feedback, pair.now).error().text,
            "RTPReceiver not existed");
}

TEST(CoreMedia, DtlsAheadOfTheAnswerIsKeptForTheHandshakeTheAnswerStarts) {
  // The phone has the offer, checks the PC and, its ICE up, sends its DTLS client's first flight
  // before its answer has reached the PC (a browser calls a pair connected once its check is
  // answered). The PC answered the checks early; the first flight, from the address that checked,
  // is kept, and the answer starts the handshake at once instead of waiting for the phone to send
  // the flight again.
  CorePair pair;
  add_two_way_media(pair);
  auto offer = pair.a.core->create_offer({});
  ASSERT_TRUE(offer.ok());
  ASSERT_TRUE(pair.a.core->set_local_description(*offer, pair.now).ok());
  pair.gather(pair.a);
  ASSERT_TRUE(pair.b.core->set_remote_description(*offer, pair.now).ok());
  auto answer = pair.b.core->create_answer();
  ASSERT_TRUE(answer.ok());
  ASSERT_TRUE(pair.b.core->set_local_description(*answer, pair.now).ok());
  pair.gather(pair.b);
  pair.pump_signalling();
  pair.run_for(50ms);  // the phone's checks reach the PC and are answered

  const auto phone_from = [&](Bytes payload, SocketAddress from) {
    TaggedDatagram d;
    d.now = pair.now;
    d.local_addr = pair.a.addr;
    d.peer_addr = from;
    d.payload = std::move(payload);
    return d;
  };
  rtc::DtlsEndpointConfig client;
  client.dtls.role = rtc::DtlsRole::Client;
  client.dtls.certificate = rtc::DtlsCertificate::generate(std::chrono::system_clock::now());
  rtc::DtlsEndpoint phone(std::move(client));
  phone.start(pair.now);
  auto hello = phone.poll_datagram();
  ASSERT_TRUE(hello);
  // From an address that never checked: dropped, as before.
  ASSERT_TRUE(
      pair.a.core->handle_datagram(phone_from(*hello, *SocketAddress::parse("10.0.0.9:9000")))
          .ok());
  EXPECT_EQ(pair.a.core->counters().datagrams_from_unknown_peer, 1u);
  ASSERT_TRUE(pair.a.core->handle_datagram(phone_from(*hello, pair.b.addr)).ok());
  EXPECT_EQ(pair.a.core->counters().datagrams_from_unknown_peer, 1u);
  while (pair.a.core->poll_transmit()) {
  }

  ASSERT_TRUE(pair.a.core->set_remote_description(*answer, pair.now).ok());
  size_t dtls_to_phone = 0;
  while (auto t = pair.a.core->poll_transmit()) {
    const auto first = t->payload.empty() ? 0 : static_cast<uint8_t>(t->payload[0]);
    if (t->peer_addr == pair.b.addr && first >= 20 && first <= 63)
      ++dtls_to_phone;
  }
  EXPECT_GE(dtls_to_phone, 1u) << "the server's flight goes out with the answer";
  EXPECT_EQ(pair.a.core->counters().datagrams_from_unknown_peer, 1u);
}

TEST(CoreMedia, NothingIsSentBeforeDtlsAndCloseSendsCloseNotify) {
  CorePair pair;
  add_two_way_media(pair);
  pair.negotiate(pair.a);
  // Before DTLS: counted and dropped, with success.
  ASSERT_TRUE(pair.a.core->sender_send_rtp(RTCRtpSenderId{0}, rtp(kVideoA, 45, 1), pair.now).ok());
  EXPECT_EQ(pair.a.core->counters().media_before_secure_transport, 1u);
  ASSERT_TRUE(pair.run_until([&] { return pair.secure(); }, 10s));
  EXPECT_TRUE(rtp_of(pair.b, "a-video").empty());

  ASSERT_TRUE(pair.a.core->close().ok());
  EXPECT_EQ(pair.a.core->connection_state(), RTCPeerConnectionState::Closed);
  EXPECT_EQ(pair.a.core->dtls_transport_state(), RTCDtlsTransportState::Closed);
  // close_notify still leaves: the far side's DTLS closes.
  ASSERT_TRUE(pair.run_until(
      [&] { return pair.b.core->dtls_transport_state() == RTCDtlsTransportState::Closed; }, 1s));
  EXPECT_TRUE(pair.a.core->sender_send_rtp(RTCRtpSenderId{0}, rtp(kVideoA, 45, 2), pair.now)
                  .error()
                  .text.find("closed") != std::string::npos);
}

TEST(CoreMedia, DatagramsFromStrangersAndForgedSrtpAreDropped) {
  CorePair pair;
  add_two_way_media(pair);
  connect(pair);
  ASSERT_TRUE(pair.a.core->sender_send_rtp(RTCRtpSenderId{0}, rtp(kVideoA, 45, 1), pair.now).ok());
  TaggedDatagram sent;
  while (auto d = pair.a.core->poll_transmit())
    if (!d->payload.empty() && static_cast<uint8_t>(d->payload[0]) >= 128)
      sent = std::move(*d);
  ASSERT_FALSE(sent.payload.empty());
  // A stranger's address.
  TaggedDatagram from_stranger = sent;
  std::swap(from_stranger.local_addr, from_stranger.peer_addr);
  from_stranger.peer_addr = *SocketAddress::parse("10.9.9.9:999");
  ASSERT_TRUE(pair.b.core->handle_datagram(from_stranger).ok());
  EXPECT_EQ(pair.b.core->counters().datagrams_from_unknown_peer, 1u);
  // The real one, a replay of it, and a forged copy.
  TaggedDatagram real = sent;
  std::swap(real.local_addr, real.peer_addr);
  ASSERT_TRUE(pair.b.core->handle_datagram(real).ok());
  ASSERT_TRUE(pair.b.core->handle_datagram(real).ok());
  EXPECT_EQ(pair.b.core->counters().srtp_replayed, 1u);
  TaggedDatagram forged = real;
  forged.payload[3] ^= std::byte{1};  // another sequence number: not a replay, not authentic
  ASSERT_TRUE(pair.b.core->handle_datagram(forged).ok());
  EXPECT_EQ(pair.b.core->counters().srtp_failed, 1u);
  pair.run_for(10ms);
  EXPECT_EQ(rtp_of(pair.b, "a-video").size(), 1u);
}

}  // namespace
}  // namespace kestrovan::webrtc
