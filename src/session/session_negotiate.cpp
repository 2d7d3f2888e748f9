#include "session/session_negotiate.h"

#include <algorithm>
#include <mutex>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "apps/apps_manager.h"
#include "apps/games.h"
#include "apps/window_follow.h"
#include "apps/window_take.h"
#include "base/log.h"
#include "hub/status_board.h"
#include "media/audio_capture.h"
#include "media/capture_encode.h"
#include "media/input_desktop.h"
#include "media/input_thread.h"
#include "platform/clipboard.h"
#include "platform/desktop.h"
#include "platform/services.h"
#include "platform/window_queries.h"
#include "runtime/blocking.h"
#include "session/media/bandwidth.h"
#include "session/media/nack_filter.h"
#include "session/media/session_interceptors.h"
#include "session/negotiation_setup.h"
#include "session/paths/fixed_port.h"
#include "session/paths/udp_check.h"
#include "session/paths/udp_plan.h"
#include "session/paths/udp_runtime.h"
#include "session/session_log.h"
#include "session/session_loop.h"

namespace kestrovan::session {

namespace asio = boost::asio;

namespace {

Error webrtc_error(const webrtc::WebrtcError& e) { return Error(e.message()); }

// The session's side of a take of the app's window that ended without a window.
NegotiationOutcome negotiation_outcome_of(apps::TakeEnd end) {
  if (auto* ended = std::get_if<apps::TakeEndedByHub>(&end))
    return NegotiationEnded{ended->may_return};
  if (auto* reason = std::get_if<apps::TakeEndReason>(&end))
    return NegotiationReason{std::move(reason->text)};
  return NegotiationError{std::move(std::get<apps::TakeEndError>(end).error)};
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
    std::shared_ptr<webrtc::LocalRtpTrack> track, rtc::RtpPacket packet, const char* missing) {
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

// The window control's events as the values of the following's channel.
apps::WindowEventSender window_event_sender(std::shared_ptr<apps::WindowEventChannel> channel) {
  return [channel = std::move(channel)](apps::WindowEvent event) {
    channel->push(static_cast<uint8_t>(event));
  };
}

// The machine's facts the following reads: the platform's, the apps through the manager, the
// games through the games list the run mode gives.
apps::FollowMachine session_follow_machine(const std::shared_ptr<apps::AppsManager>& manager,
                                           const NegotiationServices& services) {
  auto app_for_window = [manager](const protocol::AppInfo& window) -> std::optional<state::AppSpec> {
    if (!manager)
      return std::nullopt;
    return manager->app_for_window(window);
  };
  auto configured = [manager] {
    return manager ? manager->apps_settings_snapshot().list : std::vector<state::AppSpec>{};
  };
  auto remembered = services.remembered_games;
  auto classify = [remembered](const std::string& exe, const std::vector<std::string>& ancestors)
      -> std::optional<apps::GameReason> {
    apps::GameDetector detector;
    for (const auto& path : apps::game_config_store_exes())
      detector.windows_listed.push_back(apps::game_key(path));
    if (remembered) {
      for (const auto& path : remembered())
        detector.remembered.push_back(apps::game_key(path));
    }
    return apps::classify_game_process(detector, exe, ancestors);
  };
  auto remember = services.remember_game;
  auto remember_game = [remember](const std::string& exe) { return remember && remember(exe); };
  return apps::system_follow_machine(std::move(app_for_window), std::move(configured),
                                     std::move(classify), std::move(remember_game));
}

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

asio::awaitable<NegotiationOutcome> session_negotiate(SessionRun& run,
                                                      const NegotiationServices& services) {
  const auto session_id = run.setup.session_id;
  const std::string sid = session_id.to_string();
  auto& clock = *run.context->clock;

  // 1-2. The window's area and the codecs offered.
  std::optional<uint64_t> area;
  if (!is_app_id(run.app_value)) {
    const WindowId window = run.app_value;
    auto rect =
        co_await runtime::run_blocking([window] { return platform::window_frame_rect(window); });
    if (rect) {
      area = static_cast<uint64_t>(std::max<int64_t>(0, rect->width())) *
             static_cast<uint64_t>(std::max<int64_t>(0, rect->height()));
    }
  }
  const auto codecs =
      session_codec_list(services.codec_choice,
                         services.codec_decision ? services.codec_decision() : CodecDecisionCheck{},
                         area, sid);
  KLOG_INFO(kSessionLogTarget, offering_line(codecs), {"session", sid});

  // 3. The record of the app's window the session follows from. The process the session
  // started counts while its launch is recent.
  std::optional<apps::ProcKey> launched;
  if (run.record.main_launch && run.record.main_launch->root.pid != 0 &&
      clock.steady_now() - run.start_instant < apps::kRecentLaunch)
    launched = apps::ProcKey{run.record.main_launch->root.pid, run.record.main_launch->root.start_time};
  const auto manager = run.context->manager;
  const apps::FollowMachine follow_machine = session_follow_machine(manager, services);
  const uint64_t session_start = run.start_filetime;
  auto snapshot_of = [follow_machine, session_id, record = run.record, launched,
                      session_start](WindowId window) {
    std::optional<apps::ProcessMatcher> record_launch;
    if (record.main_launch)
      record_launch = record.main_launch->matcher;
    return apps::app_windows_snapshot(follow_machine, session_id, std::move(record_launch),
                                      record.processes, window, launched, session_start);
  };
  std::optional<apps::WindowFollow> snapshot;
  if (!is_app_id(run.app_value)) {
    const WindowId window = run.app_value;
    auto snapping = runtime::run_blocking([snapshot_of, window] { return snapshot_of(window); });
    snapshot = co_await std::move(snapping);
  }

  // 4. The lock check. The lock view's service belongs to the lock-screen work; until it is
  // part of this program a locked PC cannot be shown.
  const bool locked = co_await runtime::run_blocking([] { return media::check_input_desktop(); });
  if (locked) {
    LockBranchSteps steps;
    steps.clock = &clock;
    steps.open = []() -> asio::awaitable<LockViewAnswer> {
      co_return LockViewFailed{"the lock screen's service is not part of this program"};
    };
    steps.still_locked = []() -> asio::awaitable<bool> {
      co_return co_await runtime::run_blocking([] { return media::check_input_desktop(); });
    };
    auto branch = lock_branch(std::move(steps), session_id);
    auto outcome = co_await std::move(branch);
    if (auto* reason = std::get_if<LockReason>(&outcome))
      co_return NegotiationReason{reason->text};
  }

  // 5. Taking the app's window: window control starts on it; its events go to the channel the
  // loop's window branch reads.
  auto window_events = std::make_shared<apps::WindowEventChannel>();
  std::shared_ptr<apps::WindowControl> control;
  const auto roots = apps::replacement_roots(run.record);
  const auto launch_timeout =
      std::chrono::seconds(manager ? manager->app_launch_timeout({}) : 60);
  if (snapshot) {
    apps::WindowTakeOps ops;
    const protocol::Viewport viewport = run.setup.viewport;
    ops.spawn_control = [viewport, window_events](WindowId window) {
      return apps::spawn_window_control_thread(window, viewport, apps::WindowControlOptions{},
                                               window_event_sender(window_events));
    };
    ops.window_exists = [](WindowId window) { return platform::desktop().is_window(window); };
    ops.snapshot = snapshot_of;
    const auto started_at = run.start_instant;
    const std::optional<uint32_t> launched_pid =
        launched ? std::optional<uint32_t>(launched->pid) : std::nullopt;
    ops.handover_possible = [&clock, session_id, launched_pid,
                             started_at](const apps::WindowFollow& f) {
      return apps::app_handover_possible(
          session_id,
          apps::HandoverFacts{launched_pid, f.pid, clock.steady_now() - started_at, {}});
    };
    ops.watch_replacement = [session_id, roots, launch_timeout](const apps::WindowFollow& gone,
                                                                bool handover) {
      return apps::follow_replacement_watch(session_id, gone, roots, launch_timeout, false,
                                            handover);
    };
    ops.replaced = [&run, manager, session_id](WindowId, const apps::ReplacementCandidate& next) {
      run.app_value = next.info.id;
      if (next.pid != 0)
        run.record.processes.push_back(ProcKey{next.pid, 0});
      if (manager)
        manager->register_session(session_id, next.info.id);
    };
    ops.wait_for_end = [&run, session_id] { return wait_for_end(run.commands, session_id); };
    auto taking = apps::take_app_window(session_id, std::move(*snapshot), ops);
    auto taken = co_await std::move(taking);
    if (auto* end = std::get_if<apps::TakeEnd>(&taken))
      co_return negotiation_outcome_of(std::move(*end));
    auto& won = std::get<apps::WindowTaken>(taken);
    snapshot = std::move(won.follow);
    control = std::make_shared<apps::WindowControl>(std::move(won.control));
  }
  // A hand-over to another window runs as a blocking job; the stop at the end waits for it.
  const auto control_use = std::make_shared<std::mutex>();

  // The clipboard is shared when the settings and the server's policy allow it.
  std::shared_ptr<media::ClipboardSync> clipboard;
  {
    const state::ClipboardSettings local =
        services.clipboard ? services.clipboard() : state::ClipboardSettings{};
    const state::ClipboardSettings effective =
        run.context->manager ? run.context->manager->effective_clipboard(local) : local;
    if (effective.enabled)
      clipboard = std::make_shared<media::ClipboardSync>(effective.max_bytes);
  }

  // 6. The input thread for the app's window (the loop hands it the viewer's input), the event
  // channel and the link estimate.
  media::CaptureRegion input_region;
  if (!is_app_id(run.app_value)) {
    const WindowId window = run.app_value;
    input_region.set(
        co_await runtime::run_blocking([window] { return platform::window_frame_rect(window); }));
  }
  auto [refusal_sender, refusals] = media::make_unbounded_channel<protocol::InputRefusal>();
  // The input thread of the window the session follows; a switch replaces it.
  auto input = std::make_shared<std::unique_ptr<media::InputThreadHandle>>();
  if (!is_app_id(run.app_value)) {
    *input = media::start_input_thread(run.app_value, input_region, clipboard, refusal_sender,
                                       media::LockViewInput{});
  }
  auto events = std::make_shared<SessionEventQueue>();
  std::shared_ptr<LinkEstimateCell> estimate;
  if (!fixed_bitrate_env())
    estimate = LinkEstimateCell::make(1'000'000);

  // 7. The UDP plan.
  std::optional<SocketAddress> stun_address;
  if (auto target = stun_target_from_ice(run.setup.ice.servers)) {
    const std::string host_port = *target;
    // A named job: the lambda's string must not be a temporary of the co_await (see on_track).
    auto job = [host_port] { return resolve_stun_ipv4(host_port); };
    stun_address = co_await runtime::run_blocking(std::move(job));
  }
  auto inputs = udp_check_inputs(stun_address, run.setup.ice, sid);
  auto checking = session_udp_check(std::move(inputs));
  UdpPathPlan plan = co_await std::move(checking);
  plan.stun_address = stun_address;

  // 8. The fixed UDP port.
  std::optional<SocketAddress> fixed_address;
  const auto fixed_port = services.fixed_port ? services.fixed_port() : std::nullopt;
  if (fixed_port && !run.setup.ice.relay_only) {
    if (auto bound = fixed_port_bind(*fixed_port, outward_local_address(), sid)) {
      fixed_address = bound->address;
      plan.fixed_port = std::move(bound->hold);
    }
  }

  // 9-10. Media and interceptors.
  rtc::MediaSetup media;
  register_session_media(media, codecs);
  auto chain = session_interceptor_registry(media, make_nack_filter_pair(sid), estimate).build();

  // 11. The configuration.
  protocol::IceConfig planned = run.setup.ice;
  planned.servers = plan.ice_servers;
  const auto ice = peer_connection_config(planned);
  webrtc::RTCConfiguration configuration;
  configuration.ice_servers = ice.ice_servers;
  configuration.ice_transport_policy = ice.ice_transport_policy;

  // 12. The peer connection.
  auto builder = webrtc::peer_connection_builder_new();
  builder = webrtc::peer_connection_builder_with_runtime(
      std::move(builder), icmp_proof_runtime_for_peer(plan.socket_mode));
  builder = webrtc::peer_connection_builder_with_configuration(std::move(builder), configuration);
  builder = webrtc::peer_connection_builder_with_settings(
      std::move(builder), session_core_settings(run.setup.ice.relay_only));
  builder = webrtc::peer_connection_builder_with_media(std::move(builder), std::move(media));
  builder = webrtc::peer_connection_builder_with_interceptors(std::move(builder), std::move(chain));
  builder = webrtc::peer_connection_builder_with_event_handler(std::move(builder),
                                                               session_event_handler(events));
  const bool loopback_only = co_await runtime::run_blocking([] { return only_loopback_ipv4(); });
  builder = webrtc::peer_connection_builder_with_bind_addrs(
      std::move(builder), session_bind_addrs(fixed_address, loopback_only));
  auto building = webrtc::peer_connection_builder_build(std::move(builder));
  auto built = co_await std::move(building);
  if (!built.ok())
    throw Error(built.error().message()).with_context("creating peer connection");
  auto peer = peer_connection_session_peer(built.value(), session_id, events);

  // 13. The loop.
  SessionLoopInputs in;
  in.session_id = session_id;
  in.codecs = codecs;
  in.peer = peer;
  in.events = events;
  in.commands = &run.commands;
  in.outbox = run.setup.outbox;
  in.plan = &plan;
  in.fixed_address = fixed_address;
  in.tally = &run.tally;
  in.binding.keys = run.setup.binding_keys;
  in.clock = &clock;
  in.input = input->get();
  // The viewer's pointer, keys and text go to the input thread of the followed window.
  if (*input) {
    in.streaming.to_input_thread = [input](protocol::ViewerInput item) {
      if (*input)
        (*input)->send(std::move(item));
    };
  }
  // The input threads' refusals (of this window and of any the session follows later) reach the
  // loop, which tells the viewer once "input" is open.
  in.streaming.next_refusal =
      [from = std::make_shared<media::UnboundedReceiver<protocol::InputRefusal>>(
           std::move(refusals))]() { return from->try_recv(); };
  in.restarts_allowed = !no_ice_restart_env();
  auto rng = std::make_shared<std::mt19937>(std::random_device{}());
  in.random = [rng] { return static_cast<uint32_t>((*rng)()); };
  in.status_set_path = [](std::optional<uint8_t> p) { hub::status_set_path(p); };
  in.estimate = estimate;
  in.viewport = run.setup.viewport;
  if (!is_app_id(run.app_value))
    in.window = run.app_value;
  in.streaming.clipboard = clipboard;
  if (clipboard)
    in.streaming.clipboard_sequence = [] { return platform::clipboard().sequence(); };
  in.streaming.audio_output = services.audio_output;
  if (control) {
    const std::weak_ptr<apps::WindowControl> weak = control;
    in.streaming.window_scale_pct = [weak] {
      auto c = weak.lock();
      return c ? c->fitted_percent() : uint16_t{100};
    };
    in.streaming.window_resizable = [weak] {
      auto c = weak.lock();
      return c ? c->fitted() : true;
    };
    in.streaming.post_viewport = [weak, sid](const protocol::Viewport& viewport) {
      auto c = weak.lock();
      if (!c)
        return;
      auto posted = apps::post_window_control_request(*c, viewport);
      if (!posted.ok())
        KLOG_DEBUG(kSessionLogTarget, "the viewport did not reach the window control: " +
                                          posted.error().joined(),
                   {"session", sid});
    };
  }
  in.streaming.spawn_pipeline = [](platform::WindowId window, const media::VideoCodec& codec,
                                   float fps, uint32_t bitrate, media::EventSender sender) {
    return media::spawn_capture_encode_thread(window, media::CaptureRegion(), codec, fps, bitrate,
                                              std::move(sender), media::LockView());
  };
  in.streaming.window_process = [](platform::WindowId window) -> std::optional<uint32_t> {
    const uint32_t pid = platform::window_process_id(window);
    if (pid == 0)
      return std::nullopt;
    return pid;
  };
  in.streaming.audio_source = [](platform::WindowId window) -> std::optional<AudioFrameSource> {
    std::shared_ptr<media::AudioCapture> capture =
        media::open_audio_capture(media::AudioTarget{platform::window_process_id(window), {}});
    return AudioFrameSource([capture]() -> std::optional<Result<std::vector<float>, Error>> {
      return media::next_audio_frame(*capture);
    });
  };
  in.request_ice_servers = run.setup.ice.servers;
  // Following the app's window: the record the take ended with, the window control's channel.
  std::shared_ptr<apps::WindowFollowing> follow;
  if (snapshot && control) {
    apps::FollowSeams seams;
    const std::optional<uint32_t> launched_pid =
        launched ? std::optional<uint32_t>(launched->pid) : std::nullopt;
    const auto started_at = run.start_instant;
    seams.wait_for_window_back = [&clock, session_id, roots, launch_timeout, launched_pid,
                                  started_at](const apps::WindowFollow& followed, bool launchers,
                                              std::optional<std::chrono::nanoseconds> since_input) {
      const bool handover = apps::app_handover_possible(
          session_id, apps::HandoverFacts{launched_pid, followed.pid,
                                          clock.steady_now() - started_at, since_input});
      return apps::follow_replacement_watch(session_id, followed, roots, launch_timeout, launchers,
                                            handover);
    };
    seams.current_game = [] { return std::optional<apps::GameOutcome>{}; };
    seams.take_window = [control, control_use, viewport = run.setup.viewport](
                            WindowId window, const std::optional<apps::GameOutcome>& game,
                            apps::WindowEventSink sink) -> std::optional<std::string> {
      (void)viewport;  // the control carries the viewport it was last given
      std::lock_guard lock(*control_use);
      apps::WindowControlOptions options;
      if (game)
        options.base_keep_reason = game->reason;
      auto taken = apps::window_control_request(
          *control, window, options,
          [sink](apps::WindowEvent event) { sink(static_cast<uint8_t>(event)); });
      if (taken.ok())
        return std::nullopt;
      return std::move(taken).take_error().error.joined();
    };
    seams.register_session = [&run, manager, session_id](WindowId window) {
      run.app_value = window;
      if (manager)
        manager->register_session(session_id, window);
    };
    seams.start_input_thread = [input, input_region, clipboard,
                                refusals_to = refusal_sender](WindowId window) mutable {
      input_region.set(platform::window_frame_rect(window));
      input->reset();
      *input = media::start_input_thread(window, input_region, clipboard, refusals_to,
                                         media::LockViewInput{});
    };
    seams.note_window_process = [&run, session_start](uint32_t pid, uint64_t created,
                                                      const std::string& exe) {
      return note_window_process(run.record, pid, created, exe, session_start);
    };
    seams.session_app_exe = [exe = snapshot->exe]() -> std::optional<std::string> {
      if (exe.empty())
        return std::nullopt;
      return exe;
    };
    follow = std::make_shared<apps::WindowFollowing>(
        session_id, std::move(*snapshot), follow_machine, std::move(seams), clock, window_events);
  }
  in.follow = follow;
  auto looping = session_loop(std::move(in));
  auto outcome = co_await std::move(looping);

  // After the loop: the path cleared, the last reading, the close.
  hub::status_set_path(std::nullopt);
  const auto reading = co_await peer->read_connection();
  const auto& pair = reading.pair;
  run.tally.note_sample(pair ? std::optional(pair->path) : std::nullopt, reading.bytes);
  if (pair) {
    hub::stats_note_kind(run.tally,
                         hub::connection_kind_of(pair->path, pair->local, plan.bridge_addresses),
                         clock.steady_now());
  }
  if (auto error = co_await peer->close())
    KLOG_DEBUG(kSessionLogTarget, "closing peer connection: " + *error, {"session", sid});
  events->close();
  // 4. The session's window cell holds the window followed last, when it still lives; a game the
  // following noted goes to the session's end.
  if (follow) {
    const apps::WindowFollow last = follow->followed();
    follow.reset();
    auto reading = runtime::run_blocking(
        [window = last.window] { return platform::window_process_id(window) != 0; });
    if (co_await std::move(reading))
      run.app_value = last.window;
    if (last.noted_game && !run.game_check)
      run.game_check = last.noted_game;
  }
  // Window control ends off the runtime's threads: its stop waits for the thread and puts the
  // app's windows back.
  if (control) {
    auto stopping = runtime::run_blocking([control = std::move(control), control_use]() mutable {
      std::lock_guard lock(*control_use);
      apps::stop_window_control_thread(*control);
      control.reset();
    });
    co_await std::move(stopping);
  }
  co_return outcome;
}

SessionNegotiate session_negotiate_with(NegotiationServices services) {
  auto shared = std::make_shared<const NegotiationServices>(std::move(services));
  return [shared](SessionRun& run) -> asio::awaitable<NegotiationOutcome> {
    co_return co_await session_negotiate(run, *shared);
  };
}

}  // namespace kestrovan::session
