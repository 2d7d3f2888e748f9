// Arbitrary datagrams at a connected core: two cores wired in memory once (ICE, DTLS, SRTP, SCTP
// up, with the stack's default interceptors), then each input reaches the first core from its
// peer's address, either as it is or sent through the peer (so that SRTP, SRTCP and the data
// channel take it inside and the demultiplexing, the chain and the routing see it).
//
// Input: one byte choosing how (0 raw, 1 RTP through the peer's video sender, 2 RTCP through its
// receiver, 3 a data-channel message), then the bytes.
#include <cstdlib>
#include <deque>
#include <memory>

#include <fmt/format.h>

#include "webrtc/core/peer_connection_core.h"
#include "webrtc/interceptor/default_interceptors.h"

using namespace kestrovan;
using namespace kestrovan::webrtc;

namespace {

struct Side {
  std::unique_ptr<PeerConnectionCore> core;
  SocketAddress addr;
};

struct Wired {
  // Before the sides: the constructor makes them at this instant.
  SteadyTime now = SteadyTime{} + std::chrono::hours(1);
  Side a, b;
  uint64_t b_channel = 0;

  static CoreSetup setup() {
    CoreSetup s;
    s.media.register_codec({"video/VP9", 90000, 0, "profile-id=0", {}, 98}, rtc::MediaKind::Video);
    s.media.register_codec({"audio/opus", 48000, 2, "", {}, 111}, rtc::MediaKind::Audio);
    InterceptorRegistry registry;
    register_default_interceptors(registry, s.media,
                                  {.feedback_ssrc = 7, .ntp = NtpMapping{SteadyTime{}, {}}});
    s.interceptors = registry.build();
    s.settings.multicast_dns_mode = ice::MdnsMode::Disabled;
    return s;
  }

  static Side make(const char* addr, SteadyTime now) {
    auto core = PeerConnectionCore::create(setup(), now, SystemTime{std::chrono::hours(470'000)});
    if (!core)
      std::abort();
    return {std::move(core).value(), *SocketAddress::parse(addr)};
  }

  static void gather(Side& s, SteadyTime now) {
    RTCIceCandidateInit host;
    host.candidate = fmt::format("candidate:1 1 udp 2130706431 {} {} typ host",
                                 s.addr.ip.to_string(), s.addr.port);
    if (!s.core->add_local_candidate(host, now))
      std::abort();
  }

  // Every queued datagram to the other side, the events taken, deadlines run.
  void exchange() {
    for (Side* from : {&a, &b}) {
      Side& to = from == &a ? b : a;
      while (auto d = from->core->poll_transmit()) {
        d->now = now;
        std::swap(d->local_addr, d->peer_addr);
        (void)to.core->handle_datagram(*d);
      }
    }
    for (Side* s : {&a, &b}) {
      while (auto e = s->core->poll_event()) {
        if (auto* c = std::get_if<RTCIceCandidate>(&*e)) {
          Side& to = s == &a ? b : a;
          (void)to.core->add_ice_candidate(c->to_json(), now);
        } else if (auto* d = std::get_if<DataChannelStateEvent>(&*e);
                   d && s == &b && d->kind == 0) {
          b_channel = d->id;
        }
      }
      while (s->core->poll_received()) {
      }
      while (s->core->poll_received_data()) {
      }
      if (auto t = s->core->poll_timeout(); t && *t <= now)
        (void)s->core->handle_timeout(now);
    }
  }

  Wired() : a(make("10.0.0.1:1000", now)), b(make("10.0.0.2:2000", now)) {
    rtc::RtpCodecParameters vp9{"video/VP9", 90000, 0, "profile-id=0", {}, 98};
    if (!b.core->add_track(track_description_new("s", "v", "v", rtc::MediaKind::Video,
                                                 {{"", 1111, RTCRtpCodecCapability::of(vp9), 98}})))
      std::abort();
    if (!a.core->add_transceiver_from_kind(rtc::MediaKind::Video,
                                           {RTCRtpTransceiverDirection::RecvOnly, {}}) ||
        !a.core->add_transceiver_from_kind(rtc::MediaKind::Audio) ||
        !a.core->create_data_channel("input", {}))
      std::abort();
    auto offer = a.core->create_offer();
    if (!offer || !a.core->set_local_description(*offer, now) ||
        !b.core->set_remote_description(*offer, now))
      std::abort();
    auto answer = b.core->create_answer();
    if (!answer || !b.core->set_local_description(*answer, now) ||
        !a.core->set_remote_description(*answer, now))
      std::abort();
    gather(a, now);
    gather(b, now);
    for (int i = 0; i < 2000 && !(connected() && b_channel); ++i) {
      now += std::chrono::milliseconds(5);
      exchange();
    }
    if (!connected() || !b_channel)
      std::abort();
  }

  bool connected() const {
    return a.core->connection_state() == RTCPeerConnectionState::Connected &&
           b.core->connection_state() == RTCPeerConnectionState::Connected;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Wired w;
  if (size == 0)
    return 0;
  const ByteSpan bytes(reinterpret_cast<const std::byte*>(data + 1), size - 1);
  w.now += std::chrono::milliseconds(1);
  switch (data[0] % 4) {
    case 0: {
      TaggedDatagram d{w.now,        w.a.addr,
                       w.b.addr,     TransportProtocol::Udp,
                       std::nullopt, Bytes(bytes.begin(), bytes.end())};
      (void)w.a.core->handle_datagram(d);
      break;
    }
    case 1:
      if (auto p = rtc::RtpPacket::parse(bytes))
        (void)w.b.core->sender_send_rtp(RTCRtpSenderId{0}, std::move(*p), w.now);
      break;
    case 2:
      if (auto p = rtc::parse_rtcp_compound(bytes))
        (void)w.b.core->receiver_send_rtcp(RTCRtpReceiverId{1}, std::move(*p), w.now);
      break;
    case 3:
      (void)w.b.core->data_channel_send(w.b_channel, {Bytes(bytes.begin(), bytes.end()), true},
                                        w.now);
      break;
  }
  w.exchange();
  (void)w.a.core->get_stats(w.now);
  return 0;
}
