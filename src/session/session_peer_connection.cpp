// The session's side of a real peer connection: the loop's SessionPeer over it (tracks, the
// "input" channel, offers and answers, statistics) and the event handler that turns its events
// into session events. Readers of the connection's sources run as tasks of their own.
#include "session/session_negotiate.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log.h"
#include "session/negotiation_setup.h"
#include "session/session_log.h"

namespace kestrovan::session {

namespace asio = boost::asio;

namespace {

Error webrtc_error(const webrtc::WebrtcError& e) {
  return Error(e.message());
}

webrtc::TrackDescription track_of(const LocalTrackDescription& d) {
  webrtc::TrackDescription t;
  t.stream_id = d.stream_id;
  t.track_id = d.track_id;
  t.label = d.label;
  t.kind = d.kind;
  for (const auto& e : d.encodings) {
    webrtc::TrackCoding c;
    c.ssrc = e.ssrc;
    c.codec = webrtc::RTCRtpCodecCapability::of(e.codec);
    c.payload_type = e.codec.payload_type;
    t.codings.push_back(std::move(c));
  }
  return t;
}

// What a reader makes of one item of its source: the event to post (none: nothing), and whether
// the source is done with it.
struct ReaderStep {
  std::optional<SessionEvent> event;
  bool last = false;
};

// Reads a source of the connection (a track, the data channel) on `executor` until it ends (its
// read gives none), an item is its last, or the session no longer takes events, posting the
// event `step` makes of each item; `at_end` is posted when the source ends.
template <class Read, class Step>
void spawn_event_reader(asio::any_io_executor executor,
                        std::shared_ptr<SessionEventQueue> events,
                        Read read,
                        Step step,
                        std::optional<SessionEvent> at_end = std::nullopt) {
  asio::co_spawn(
      executor,
      [events = std::move(events), read = std::move(read), step = std::move(step),
       at_end = std::move(at_end)]() mutable -> asio::awaitable<void> {
        for (;;) {
          auto item = co_await read();
          if (!item) {
            if (at_end)
              events->push(std::move(*at_end));
            co_return;
          }
          ReaderStep next = step(*item);
          if (next.event && !events->push(std::move(*next.event)))
            co_return;
          if (next.last)
            co_return;
        }
      },
      asio::detached);
}

// Writes one RTP packet on a track of ours; the error's text, or `missing` without a track.
asio::awaitable<std::optional<std::string>> write_rtp_on(
    std::shared_ptr<webrtc::LocalRtpTrack> track,
    rtc::RtpPacket packet,
    const char* missing) {
  if (!track)
    co_return std::string(missing);
  auto written = co_await track->write_rtp(std::move(packet));
  if (!written.ok())
    co_return written.error().message();
  co_return std::nullopt;
}

class EventHandler final : public webrtc::PeerConnectionEventHandler {
 public:
  explicit EventHandler(std::shared_ptr<SessionEventQueue> events) : events_(std::move(events)) {}

  runtime::Future<void> on_ice_candidate(webrtc::RTCIceCandidate candidate) override {
    // The end of gathering comes as an empty candidate; the viewer needs no word of it.
    if (!candidate.address.empty() || candidate.port != 0) {
      LocalCandidateEvent event{candidate.to_json(), candidate.url.value_or("")};
      events_->push(std::move(event));
    }
    co_return;
  }
  runtime::Future<void> on_connection_state_change(webrtc::RTCPeerConnectionState state) override {
    events_->push(StateChangeEvent{state});
    co_return;
  }
  runtime::Future<void> on_track(std::shared_ptr<webrtc::RemoteTrack> track) override {
    // The viewer's microphone: the track's arrival, then each RTP packet's payload.
    events_->push(MicrophoneTrackEvent{});
    // The executor first: GCC 12 destroys a lambda (or aggregate) temporary twice when its
    // full-expression holds a co_await, which would drop the captured references twice.
    const auto executor = co_await asio::this_coro::executor;
    spawn_event_reader(
        executor, events_, [track] { return track->read(); },
        [](auto& event) {
          ReaderStep step;
          if (auto* rtp = std::get_if<webrtc::track_event::OnRtpPacket>(&event))
            step.event = MicrophonePacketEvent{std::move(rtp->packet.payload)};
          return step;
        });
  }

 private:
  std::shared_ptr<SessionEventQueue> events_;
};

hub::CandidateType candidate_type_of(webrtc::RTCIceCandidateType t) {
  switch (t) {
    case webrtc::RTCIceCandidateType::Host:
      return hub::CandidateType::Host;
    case webrtc::RTCIceCandidateType::Srflx:
      return hub::CandidateType::ServerReflexive;
    case webrtc::RTCIceCandidateType::Prflx:
      return hub::CandidateType::PeerReflexive;
    case webrtc::RTCIceCandidateType::Relay:
      return hub::CandidateType::Relay;
    default:
      return hub::CandidateType::Unspecified;
  }
}

// The type a statistics entry names ("host", "srflx", "prflx", "relay").
hub::CandidateType candidate_type_of(std::string_view text) {
  using T = webrtc::RTCIceCandidateType;
  for (const T t : {T::Host, T::Srflx, T::Prflx, T::Relay})
    if (webrtc::ice_candidate_type_text(t) == text)
      return candidate_type_of(t);
  return hub::CandidateType::Unspecified;
}

SelectedPair selected_pair_of(hub::CandidateType local_type,
                              const std::string& local_address,
                              uint16_t local_port,
                              hub::CandidateType remote_type,
                              const std::string& remote_address) {
  SelectedPair out;
  out.path = hub::pair_is_lan(hub::CandidateDescription::from_text(local_type, local_address),
                              hub::CandidateDescription::from_text(remote_type, remote_address));
  out.local = hub::LocalCandidate{local_type, local_address, local_port};
  return out;
}

class RealPeer final : public SessionPeer {
 public:
  RealPeer(std::shared_ptr<webrtc::PeerConnection> pc,
           protocol::Uuid session_id,
           std::shared_ptr<SessionEventQueue> events)
      : pc_(std::move(pc)), session_id_(session_id), events_(std::move(events)) {}

  asio::awaitable<void> add_video(std::span<const media::VideoCodec> codecs,
                                  uint32_t ssrc) override {
    video_ssrc_ = ssrc;
    auto track = webrtc::new_local_rtp_track(track_of(
        video_track_description(session_id_, ssrc, video_codec_parameters(codecs.front()))));
    auto added = co_await pc_->add_transceiver_from_track(track);
    if (!added.ok())
      throw webrtc_error(added.error());
    auto line = added.value();
    auto preferences = video_codec_parameters(codecs);
    auto preferred = co_await line->set_codec_preferences(std::move(preferences));
    if (!preferred.ok())
      throw webrtc_error(preferred.error());
    auto sender = co_await line->sender();
    if (!sender.ok() || !sender.value())
      throw Error("the video line has no sender");
    sender_ = sender.value();
    video_track_ = track;
  }
  asio::awaitable<void> add_audio(uint32_t ssrc) override {
    auto track = webrtc::new_local_rtp_track(track_of(audio_track_description(session_id_, ssrc)));
    auto added = co_await pc_->add_transceiver_from_track(track);
    if (!added.ok())
      throw webrtc_error(added.error());
    audio_ssrc_ = ssrc;
    audio_track_ = track;
  }
  asio::awaitable<void> create_input_channel() override {
    auto channel = co_await pc_->create_data_channel("input");
    if (!channel.ok())
      throw webrtc_error(channel.error());
    channel_ = channel.value();
    // The channel's reader: its open, messages and close become session events.
    auto ch = channel_;
    // The executor first, as in on_track: no co_await beside the capturing lambda.
    const auto executor = co_await asio::this_coro::executor;
    spawn_event_reader(
        executor, events_, [ch] { return ch->recv(); },
        [](auto& event) {
          ReaderStep step;
          InputChannelEvent out;
          if (event.message) {
            out.kind = InputChannelEvent::Kind::Message;
            const auto& data = event.message->data;
            out.text.assign(reinterpret_cast<const char*>(data.data()), data.size());
          } else if (event.code == webrtc::DataChannelEventCode::Open) {
            out.kind = InputChannelEvent::Kind::Open;
          } else if (event.code == webrtc::DataChannelEventCode::Close) {
            out.kind = InputChannelEvent::Kind::Closed;
            step.last = true;
          } else {
            return step;
          }
          step.event = std::move(out);
          return step;
        },
        InputChannelEvent{InputChannelEvent::Kind::Closed, ""});
  }
  asio::awaitable<std::string> create_offer() override {
    auto offer = co_await pc_->create_offer();
    if (!offer.ok())
      throw webrtc_error(offer.error());
    auto description = offer.value();
    auto set = co_await pc_->set_local_description(description);
    if (!set.ok())
      throw webrtc_error(set.error());
    co_return description.sdp;
  }
  asio::awaitable<void> switch_video_codec(const media::VideoCodec& codec) override {
    auto track = webrtc::new_local_rtp_track(
        track_of(video_track_description(session_id_, video_ssrc_, video_codec_parameters(codec))));
    auto replaced = co_await sender_->replace_track(track);
    if (!replaced.ok())
      throw webrtc_error(replaced.error());
    // The sender now describes the new codec, but replace_track binds nothing: the packets keep
    // going out on the track the sender was made with (a write on the new, unbound track would
    // fail and the viewer would get no picture). The new track only carries the description.
  }
  asio::awaitable<void> apply_answer(std::string sdp) override {
    auto answer = webrtc::RTCSessionDescription::answer(std::move(sdp));
    if (!answer.ok())
      throw webrtc_error(answer.error());
    auto applied = co_await pc_->set_remote_description(answer.value());
    if (!applied.ok())
      throw webrtc_error(applied.error()).with_context("applying answer");
  }
  asio::awaitable<Result<void, webrtc::WebrtcError>> add_remote_candidate(
      webrtc::RTCIceCandidateInit candidate) override {
    auto adding = pc_->add_ice_candidate(std::move(candidate));
    co_return co_await std::move(adding);
  }
  asio::awaitable<std::optional<SelectedPair>> selected_pair() override {
    auto ice = co_await ice_transport();
    if (!ice)
      co_return std::nullopt;
    auto pair = co_await ice->get_selected_candidate_pair();
    if (!pair.ok() || !pair.value())
      co_return std::nullopt;
    const auto& p = *pair.value();
    co_return selected_pair_of(candidate_type_of(p.local.typ), p.local.address, p.local.port,
                               candidate_type_of(p.remote.typ), p.remote.address);
  }
  // One statistics report: the transport entry's counters and its selected pair's candidates.
  // The pair is read only where selected_pair() would find one, on the ICE transport under the
  // connection's SCTP transport.
  asio::awaitable<ConnectionReading> read_connection() override {
    auto reading = pc_->get_stats(std::chrono::steady_clock::now());
    const auto report = co_await std::move(reading);
    ConnectionReading out;
    const auto transports = report.all<webrtc::RTCTransportStats>();
    if (transports.empty())
      co_return out;
    const auto& transport = *transports.front();
    out.bytes = std::pair{transport.bytes_sent, transport.bytes_received};
    const auto* pair = std::get_if<webrtc::RTCIceCandidatePairStats>(
        report.get(transport.selected_candidate_pair_id));
    if (!pair)
      co_return out;
    auto ice = co_await ice_transport();
    if (!ice)
      co_return out;
    const auto* local =
        std::get_if<webrtc::RTCIceCandidateStats>(report.get(pair->local_candidate_id));
    const auto* remote =
        std::get_if<webrtc::RTCIceCandidateStats>(report.get(pair->remote_candidate_id));
    if (local && remote) {
      out.pair =
          selected_pair_of(candidate_type_of(local->candidate_type), local->address, local->port,
                           candidate_type_of(remote->candidate_type), remote->address);
    }
    co_return out;
  }
  asio::awaitable<std::string> create_restart_offer() override {
    webrtc::RTCOfferOptions options;
    options.ice_restart = true;
    auto offer = co_await pc_->create_offer(options);
    if (!offer.ok())
      throw webrtc_error(offer.error());
    auto description = offer.value();
    auto set = co_await pc_->set_local_description(description);
    if (!set.ok())
      throw webrtc_error(set.error());
    co_return description.sdp;
  }
  asio::awaitable<std::optional<AnswerFailure>> apply_restart_answer(std::string sdp) override {
    auto answer = webrtc::RTCSessionDescription::answer(std::move(sdp));
    if (!answer.ok())
      co_return AnswerFailure{true, answer.error().message()};
    auto applied = co_await pc_->set_remote_description(answer.value());
    if (!applied.ok())
      co_return AnswerFailure{false, applied.error().message()};
    co_return std::nullopt;
  }
  asio::awaitable<void> set_ice_servers(std::vector<protocol::IceServer> servers,
                                        bool relay_only) override {
    const auto ice = peer_connection_config(protocol::IceConfig{std::move(servers), relay_only});
    auto configuration = co_await pc_->get_configuration();
    configuration.ice_servers = ice.ice_servers;
    configuration.ice_transport_policy = ice.ice_transport_policy;
    auto set = co_await pc_->set_configuration(std::move(configuration));
    if (!set.ok())
      throw webrtc_error(set.error());
  }
  asio::awaitable<std::optional<std::string>> close() override {
    auto closed = co_await pc_->close();
    if (!closed.ok())
      co_return closed.error().message();
    co_return std::nullopt;
  }
  asio::awaitable<std::optional<std::string>> remote_description() override {
    auto description = co_await pc_->remote_description();
    if (!description)
      co_return std::nullopt;
    co_return description->sdp;
  }
  asio::awaitable<VideoSendInfo> video_send_info() override {
    if (!sender_)
      throw Error("the video line has no sender");
    // Streaming starts once the viewer is connected, so the track is bound to its sender now and
    // its RTCP can be read.
    if (video_track_ && video_track_ != rtcp_read_track_) {
      rtcp_read_track_ = video_track_;
      start_rtcp_reader(co_await asio::this_coro::executor, video_track_);
    }
    auto parameters = co_await sender_->get_parameters();
    if (!parameters.ok())
      throw webrtc_error(parameters.error());
    const auto& p = parameters.value();
    VideoSendInfo info;
    info.ssrc = video_ssrc_;
    for (const auto& e : p.encodings) {
      if (e.ssrc) {
        info.ssrc = *e.ssrc;
        break;
      }
    }
    if (!p.rtp.codecs.empty())
      info.payload_type = p.rtp.codecs.front().payload_type;
    info.header_extensions = p.rtp.header_extensions;
    co_return info;
  }
  asio::awaitable<std::optional<std::string>> write_video(rtc::RtpPacket packet) override {
    auto writing = write_rtp_on(video_track_, std::move(packet), "no video track");
    co_return co_await std::move(writing);
  }
  asio::awaitable<std::optional<std::string>> send_input_text(std::string text) override {
    if (!channel_)
      co_return std::string("no input channel");
    auto sent = co_await channel_->send_text(text);
    if (!sent.ok())
      co_return sent.error().message();
    co_return std::nullopt;
  }
  asio::awaitable<std::optional<std::string>> write_audio(rtc::RtpPacket packet) override {
    auto writing = write_rtp_on(audio_track_, std::move(packet), "no audio track");
    co_return co_await std::move(writing);
  }
  uint32_t audio_ssrc() const override { return audio_ssrc_; }

 private:
  // The ICE transport under the connection's SCTP transport; none before there is one.
  asio::awaitable<std::shared_ptr<webrtc::IceTransportView>> ice_transport() {
    auto sctp = co_await pc_->sctp();
    if (!sctp || !*sctp)
      co_return nullptr;
    auto dtls = (*sctp)->transport();
    if (!dtls)
      co_return nullptr;
    co_return dtls->ice_transport();
  }

  // The video track's RTCP: a picture-loss indication or a full intra request becomes a
  // keyframe request of the session; the reader ends with the track's RTCP or the session.
  void start_rtcp_reader(asio::any_io_executor executor,
                         std::shared_ptr<webrtc::LocalRtpTrack> track) {
    spawn_event_reader(
        std::move(executor), events_, [track] { return track->read_rtcp(); },
        [](const auto& batch) {
          ReaderStep step;
          if (std::any_of(batch.begin(), batch.end(), [](const auto& p) {
                return std::holds_alternative<rtc::PictureLossIndication>(p) ||
                       std::holds_alternative<rtc::FullIntraRequest>(p);
              }))
            step.event = KeyframeRequestedEvent{};
          return step;
        });
  }

  std::shared_ptr<webrtc::PeerConnection> pc_;
  protocol::Uuid session_id_;
  std::shared_ptr<SessionEventQueue> events_;
  uint32_t video_ssrc_ = 0;
  std::shared_ptr<webrtc::RtpSenderHandle> sender_;
  std::shared_ptr<webrtc::DataChannelHandle> channel_;
  std::shared_ptr<webrtc::LocalRtpTrack> video_track_;
  std::shared_ptr<webrtc::LocalRtpTrack> rtcp_read_track_;  // whose RTCP is being read
  std::shared_ptr<webrtc::LocalRtpTrack> audio_track_;
  uint32_t audio_ssrc_ = 0;
};

}  // namespace

std::shared_ptr<SessionPeer> peer_connection_session_peer(
    std::shared_ptr<webrtc::PeerConnection> connection,
    protocol::Uuid session_id,
    std::shared_ptr<SessionEventQueue> events) {
  return std::make_shared<RealPeer>(std::move(connection), session_id, std::move(events));
}

std::shared_ptr<webrtc::PeerConnectionEventHandler> session_event_handler(
    std::shared_ptr<SessionEventQueue> events) {
  return std::make_shared<EventHandler>(std::move(events));
}

}  // namespace kestrovan::session
