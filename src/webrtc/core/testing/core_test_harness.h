// Two peer-connection cores wired in memory on a manual time line, for the behaviour tests: the
// media set-up of a session, host candidates standing in for the gatherers, signalling that
// carries each side's trickled candidates once the other side has a remote description, and a
// loop that delivers datagrams (with a latency) and runs deadlines.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "webrtc/core/peer_connection_core.h"

namespace kestrovan::webrtc::testing {

using namespace std::chrono_literals;

inline const SystemTime kWallClock{std::chrono::seconds(1'700'000'000)};

inline rtc::RtpCodecParameters vp9_codec() {
  return {"video/VP9", 90000, 0, "profile-id=0", {{"nack", ""}, {"nack", "pli"}}, 98};
}
inline rtc::RtpCodecParameters av1_codec() {
  return {"video/AV1", 90000, 0, "", {{"nack", ""}, {"nack", "pli"}}, 45};
}
inline rtc::RtpCodecParameters opus_codec() {
  return {"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}, 111};
}

// The session's media: AV1 and VP9 for video with the orientation extension, Opus for audio.
inline MediaSetup session_media() {
  MediaSetup m;
  m.register_codec(av1_codec(), rtc::MediaKind::Video);
  m.register_codec(vp9_codec(), rtc::MediaKind::Video);
  m.register_codec(opus_codec(), rtc::MediaKind::Audio);
  m.register_header_extension(rtc::kVideoOrientationExtensionUri, rtc::MediaKind::Video);
  return m;
}

inline CoreSetup session_setup() {
  CoreSetup s;
  s.media = session_media();
  s.settings.multicast_dns_mode = ice::MdnsMode::Disabled;
  s.settings.ice_check_interval = 50ms;
  return s;
}

inline TrackDescription track(rtc::MediaKind kind, std::string id, uint32_t ssrc) {
  TrackCoding coding;
  coding.ssrc = ssrc;
  coding.codec =
      RTCRtpCodecCapability::of(kind == rtc::MediaKind::Video ? vp9_codec() : opus_codec());
  return track_description_new("app", std::move(id), "label", kind, {coding});
}

inline std::unique_ptr<PeerConnectionCore> make_core(SteadyTime now,
                                                     CoreSetup setup = session_setup()) {
  auto core = PeerConnectionCore::create(std::move(setup), now, kWallClock);
  EXPECT_TRUE(core.ok()) << (core.ok() ? "" : core.error().text);
  return core.ok() ? std::move(core).value() : nullptr;
}

// The session's line-up: video sendonly, audio sendrecv, the "input" data channel.
inline void add_session_media(PeerConnectionCore& core) {
  auto video = core.add_transceiver_from_track(track(rtc::MediaKind::Video, "app-video", 1111),
                                               {RTCRtpTransceiverDirection::SendOnly, {}});
  ASSERT_TRUE(video.ok());
  ASSERT_TRUE(core.add_track(track(rtc::MediaKind::Audio, "app-audio", 2222)).ok());
  ASSERT_TRUE(core.create_data_channel("input", {}).ok());
}

struct Side {
  std::unique_ptr<PeerConnectionCore> core;
  SocketAddress addr;
  std::vector<CoreEvent> events;
  // Local candidates waiting for the other side's remote description.
  std::vector<RTCIceCandidateInit> outbox;
  // The two outputs of received messages, as the loop takes them.
  std::vector<ReceivedMessage> received;
  std::vector<ReceivedDataChannelMessage> received_data;
  // Whether the loop takes this side's events and its messages of either output.
  bool take_events = true;
  bool take_received = true;
  bool take_data = true;
};

class CorePair {
 public:
  explicit CorePair(CoreSetup a_setup = session_setup(), CoreSetup b_setup = session_setup())
      : now(SteadyTime{} + 1h) {
    a.core = make_core(now, std::move(a_setup));
    b.core = make_core(now, std::move(b_setup));
    a.addr = *SocketAddress::parse("10.0.0.1:1000");
    b.addr = *SocketAddress::parse("10.0.0.2:2000");
  }

  Side& other(Side& s) { return &s == &a ? b : a; }

  // What a driver does after set_local_description: its host candidate, then the end marker.
  void gather(Side& s) {
    RTCIceCandidateInit host;
    host.candidate = fmt::format("candidate:1 1 udp 2130706431 {} {} typ host",
                                 s.addr.ip.to_string(), s.addr.port);
    host.url = "host";
    ASSERT_TRUE(s.core->add_local_candidate(host, now).ok());
    ASSERT_TRUE(s.core->add_local_candidate(RTCIceCandidateInit::end_of_candidates(), now).ok());
  }

  // Offer from `offerer`, answer from the other; each side gathers after its local description.
  // `on_the_wire` may change the answer's SDP on its way to the offerer.
  void negotiate(Side& offerer,
                 const RTCOfferOptions& options = {},
                 const std::function<void(std::string&)>& on_the_wire = {}) {
    Side& answerer = other(offerer);
    auto offer = offerer.core->create_offer(options);
    ASSERT_TRUE(offer.ok()) << offer.error().text;
    ASSERT_TRUE(offerer.core->set_local_description(*offer, now).ok());
    gather(offerer);
    auto applied = answerer.core->set_remote_description(*offer, now);
    ASSERT_TRUE(applied.ok()) << applied.error().text << "\n" << offer->sdp;
    auto answer = answerer.core->create_answer();
    ASSERT_TRUE(answer.ok()) << answer.error().text;
    ASSERT_TRUE(answerer.core->set_local_description(*answer, now).ok());
    gather(answerer);
    if (on_the_wire)
      on_the_wire(answer->sdp);
    auto taken = offerer.core->set_remote_description(*answer, now);
    ASSERT_TRUE(taken.ok()) << taken.error().text << "\n" << answer->sdp;
    pump_signalling();
  }

  // Drains events; trickles local candidates to the other side once it can take them.
  void pump_signalling() {
    for (Side* s : {&a, &b}) {
      while (s->take_events) {
        auto e = s->core->poll_event();
        if (!e)
          break;
        if (auto* c = std::get_if<RTCIceCandidate>(&*e))
          s->outbox.push_back(c->to_json());
        s->events.push_back(std::move(*e));
      }
    }
    for (Side* s : {&a, &b}) {
      Side& to = other(*s);
      if (!to.core->remote_description())
        continue;
      for (const auto& c : s->outbox) {
        auto r = to.core->add_ice_candidate(c, now);
        EXPECT_TRUE(r.ok()) << r.error().text;
      }
      s->outbox.clear();
    }
  }

  // One step: deliver what is due and run due deadlines, else move the time line on.
  bool step(SteadyTime limit) {
    collect();
    std::optional<SteadyTime> next;
    auto consider = [&](std::optional<SteadyTime> t) {
      if (t && (!next || *t < *next))
        next = t;
    };
    consider(a.core->poll_timeout());
    consider(b.core->poll_timeout());
    for (const auto& f : in_flight)
      consider(f.at);
    if (!next || *next > limit) {
      now = limit;
      return false;
    }
    now = std::max(now, *next);
    std::vector<InFlight> due;
    for (auto it = in_flight.begin(); it != in_flight.end();) {
      if (it->at <= now) {
        due.push_back(std::move(*it));
        it = in_flight.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& f : due) {
      Side& to = f.to_a ? a : b;
      f.datagram.now = now;
      std::swap(f.datagram.local_addr, f.datagram.peer_addr);
      (void)to.core->handle_datagram(f.datagram);
    }
    for (Side* s : {&a, &b}) {
      if (auto t = s->core->poll_timeout(); t && *t <= now) {
        EXPECT_TRUE(s->core->handle_timeout(now).ok());
      }
    }
    collect();
    return true;
  }

  bool run_until(const std::function<bool()>& done, Duration limit) {
    const SteadyTime end = now + limit;
    while (!done()) {
      if (!step(end))
        return done();
    }
    return true;
  }

  bool connected() const {
    return a.core->ice_connection_state() == RTCIceConnectionState::Connected &&
           b.core->ice_connection_state() == RTCIceConnectionState::Connected &&
           a.core->selected_candidate_pair() && b.core->selected_candidate_pair();
  }
  // ICE and DTLS up on both sides.
  bool secure() const {
    return a.core->connection_state() == RTCPeerConnectionState::Connected &&
           b.core->connection_state() == RTCPeerConnectionState::Connected;
  }
  // Runs until nothing is in flight and no deadline is due within `quiet` (or `limit` passed).
  void run_for(Duration d) {
    const SteadyTime end = now + d;
    while (step(end)) {
    }
  }

  Side a;
  Side b;
  SteadyTime now;
  Duration latency = 5ms;
  bool link_up = true;
  // Datagrams the link loses, by sender (true: from a).
  std::function<bool(bool from_a, const TaggedDatagram&)> lose;

 private:
  struct InFlight {
    SteadyTime at;
    bool to_a;
    TaggedDatagram datagram;
  };

  void collect() {
    pump_signalling();
    for (Side* s : {&a, &b}) {
      while (s->take_received) {
        auto m = s->core->poll_received();
        if (!m)
          break;
        s->received.push_back(std::move(*m));
      }
      while (s->take_data) {
        auto m = s->core->poll_received_data();
        if (!m)
          break;
        s->received_data.push_back(std::get<ReceivedDataChannelMessage>(std::move(*m)));
      }
    }
    for (Side* s : {&a, &b}) {
      while (auto d = s->core->poll_transmit()) {
        if (link_up && !(lose && lose(s == &a, *d)))
          in_flight.push_back({now + latency, s == &b, std::move(*d)});
      }
    }
  }

  std::vector<InFlight> in_flight;
};

// The events of one type, in order.
template <class T>
std::vector<T> events_of(const std::vector<CoreEvent>& events) {
  std::vector<T> out;
  for (const auto& e : events)
    if (const auto* v = std::get_if<T>(&e))
      out.push_back(*v);
  return out;
}

}  // namespace kestrovan::webrtc::testing
