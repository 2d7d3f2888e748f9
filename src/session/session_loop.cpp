#include "session/session_loop.h"

#include <array>
#include <cstdlib>
#include <deque>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "media/codec_choice.h"
#include "session/media/answer_codec.h"
#include "session/media/media_caps.h"
#include "session/paths/local_candidates.h"
#include "session/paths/udp_check.h"
#include "session/paths/udp_matrix.h"
#include "session/session_log.h"
#include "session/session_loop_paths.h"

namespace kestrovan::session {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

bool SessionEventQueue::push(SessionEvent event) {
  std::shared_ptr<SessionWake> wake;
  {
    std::lock_guard lock(mutex_);
    if (closed_)
      return false;
    items_.push_back(std::move(event));
    wake = wake_;
  }
  if (wake)
    wake->nudge();
  return true;
}

void SessionEventQueue::set_wake(std::shared_ptr<SessionWake> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

std::optional<SessionEvent> SessionEventQueue::try_pop() {
  std::lock_guard lock(mutex_);
  if (items_.empty())
    return std::nullopt;
  auto event = std::move(items_.front());
  items_.pop_front();
  return event;
}

bool SessionEventQueue::empty() const {
  std::lock_guard lock(mutex_);
  return items_.empty();
}

void SessionEventQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  items_.clear();
}

namespace {

// How long one look at the sources waits before looking again when none was ready. The hub's
// commands, the pipeline's output and the connection's events wake the wait at once; the other
// sources are seen within this step.
constexpr auto kLookStep = 5ms;

constexpr size_t kBranchCount = 20;
enum Branch : size_t {
  kConnectDeadlineBranch = 0,
  kLockWatchBranch = 1,
  kLauncherProbeBranch = 2,
  kRelayFallbackBranch = 3,
  kBridgeCheckBranch = 4,
  kUdpVerdictBranch = 5,
  kCommandBranch = 6,
  kKindSampleBranch = 7,
  kRestartTickBranch = 8,
  kEventBranch = 9,
  kLinkEstimateBranch = 10,
  kPipelineOutputBranch = 11,
  kWindowEventBranch = 12,
  kCaptureTargetBranch = 13,
  kWindowScanTimerBranch = 14,
  kWindowScanTaskBranch = 15,
  kClipboardBranch = 16,
  kInputRefusalBranch = 17,
  kCursorBranch = 18,
  kFollowUpKeyframeBranch = 19,
};

// A timer of the loop on the platform clock. An interval's first tick is due at once; `burst`
// delivers missed ticks one after another, otherwise a late tick puts the next a period after it.
struct LoopTimer {
  platform::SteadyTime next{};
  std::chrono::nanoseconds period{};
  bool one_shot = false;
  bool burst = false;
  bool armed = true;

  static LoopTimer once(platform::SteadyTime now, std::chrono::nanoseconds after) {
    return {now + after, after, true, false, true};
  }
  static LoopTimer every(platform::SteadyTime now, std::chrono::nanoseconds period, bool burst) {
    return {now, period, false, burst, true};
  }
  bool due(platform::SteadyTime now) const { return armed && now >= next; }
  void take(platform::SteadyTime now) {
    if (one_shot)
      armed = false;
    else if (burst)
      next += period;
    else
      next = now + period;
  }
};

std::string_view state_name(webrtc::RTCPeerConnectionState state) {
  return webrtc::peer_connection_state_text(state);
}

protocol::Codec stats_codec(const media::VideoCodec& codec) {
  return std::holds_alternative<media::VideoCodec::Av1>(codec.kind) ? protocol::Codec::Av1
                                                                     : protocol::Codec::Vp9;
}

class Loop {
 public:
  explicit Loop(SessionLoopInputs in) : in_(std::move(in)) {}

  asio::awaitable<NegotiationOutcome> run() {
    if (auto end = co_await set_up())
      co_return std::move(*end);
    for (;;) {
      if (connected_once_ && input_open_ && media_->waiting_to_start()) {
        streaming_ = true;
        auto starting = media_->start(current_codec_);
        if (auto error = co_await std::move(starting))
          co_return NegotiationError{std::move(*error)};
      }
      if (in_.follow) {
        if (media_->last_input())
          in_.follow->note_input(*media_->last_input());
        if (in_.follow->switch_pending()) {
          auto switching = in_.follow->run_switch();
          auto reason = co_await std::move(switching);
          auto ending = follow_end(std::move(reason));
          if (auto end = co_await std::move(ending))
            co_return std::move(*end);
        }
      }
      auto passing = one_pass();
      if (auto end = co_await std::move(passing))
        co_return std::move(*end);
      if (frame_size_due_) {
        frame_size_due_ = false;
        co_await media_->window_changed();
      }
    }
  }


 private:
  using Outcome = std::optional<NegotiationOutcome>;
  platform::SteadyTime now() const { return in_.clock->steady_now(); }
  std::string sid() const { return in_.session_id.to_string(); }

  // What the streaming side does when the following switches windows or the app closed; the
  // following calls these on the loop's own task.
  apps::FollowSeams streaming_seams() {
    apps::FollowSeams s;
    s.restart_pipeline = [this](platform::WindowId window) {
      if (auto error = media_->restart_pipeline(window); error && !follow_error_)
        follow_error_ = std::move(*error);
    };
    s.repoint_audio = [this](platform::WindowId window, std::optional<uint32_t> app_process) {
      media_->repoint_audio(window, app_process);
    };
    s.resend_frame_size = [this] { frame_size_due_ = true; };
    s.reset_picture_size = [this] { media_->reset_picture_size(); };
    s.send_app_closed = [this] { app_closed_due_ = true; };
    return s;
  }

  // The end a step of the following gave: app_closed goes to the viewer before the reason, and a
  // pipeline that could not be restarted ends the session with its error.
  asio::awaitable<Outcome> follow_end(std::optional<std::string> reason) {
    if (app_closed_due_) {
      app_closed_due_ = false;
      auto sending = media_->send_event(protocol::StreamerEvent{protocol::streamer_event::AppClosed{}});
      co_await std::move(sending);
    }
    if (reason)
      co_return NegotiationReason{std::move(*reason)};
    if (follow_error_) {
      Error error = std::move(*follow_error_);
      follow_error_.reset();
      co_return NegotiationError{std::move(error)};
    }
    co_return std::nullopt;
  }

  bool send_signal(protocol::SignalPayload payload) {
    return in_.outbox.send(protocol::StreamerToServer{
        protocol::to_server::Signal{in_.session_id, std::move(payload)}});
  }

  asio::awaitable<Outcome> set_up() {
    auto& peer = *in_.peer;
    try {
      const uint32_t video_ssrc = in_.random();
      auto adding_video = peer.add_video(in_.codecs, video_ssrc);
      co_await std::move(adding_video);
      current_codec_ = in_.codecs.front();
      const uint32_t audio_ssrc = in_.random();
      co_await peer.add_audio(audio_ssrc);
      co_await peer.create_input_channel();
      offer_sdp_ = co_await peer.create_offer();
    } catch (const Error& e) {
      co_return NegotiationError{e};
    }
    std::optional<std::string> bind;
    try {
      bind = offer_text(in_.binding, 0, offer_sdp_);
    } catch (const Error& e) {
      co_return NegotiationReason{binding_failure_reason(e, in_.session_id)};
    }
    protocol::signal_payload::Offer offer;
    offer.sdp = offer_sdp_;
    offer.ice_restart = in_.restarts_allowed;
    offer.generation = 0;
    offer.bind = std::move(bind);
    if (!send_signal(offer))
      co_return NegotiationError{Error("sending the offer: the hub connection is gone")};
    const auto t = now();
    deadline_ = LoopTimer::once(t, kConnectDeadline);
    kind_sample_ = LoopTimer::every(t, kKindSampleEvery, false);
    in_.events->set_wake(wake_);
    StreamingSetup media;
    media.session_id = sid();
    media.wake = [wake = wake_] { wake->nudge(); };
    media.peer = in_.peer;
    media.clock = in_.clock;
    media.random = in_.random;
    media.executor = co_await asio::this_coro::executor;
    media.estimate = in_.estimate;
    media.viewport = in_.viewport;
    media.window = in_.window;
    media.services = std::move(in_.streaming);
    media_ = std::make_unique<SessionStreaming>(std::move(media));
    // The capture and its encoder get ready for the codec offered first while the phone answers;
    // an answer that picks another codec prepares again.
    media_->prepare(current_codec_);
    paths_.set_up({in_.peer.get(), &in_.outbox, in_.session_id, &in_.binding, in_.plan,
                   in_.relay_services, in_.request_ice_servers},
                  t);
    window_scan_ = LoopTimer::every(t, apps::kWindowScanEvery, false);
    if (in_.lock_watch) {
      LockWatchSteps steps = std::move(*in_.lock_watch);
      in_.lock_watch.reset();
      steps.send_shown = [this](bool shown) -> asio::awaitable<void> {
        auto sending = media_->send_event(
            protocol::StreamerEvent{protocol::streamer_event::LockScreen{shown}});
        co_await std::move(sending);
      };
      steps.want_keyframe = [this] { media_->want_keyframe(); };
      steps.refit = [this] { media_->repost_viewport(); };
      lock_watch_.emplace(std::move(steps), sid());
      lock_tick_ = LoopTimer::every(t, kLockWatchEvery, false);
    }
    if (in_.follow)
      in_.follow->fill_empty_seams(streaming_seams());
    co_return std::nullopt;
  }

  // Whether the branch is looked at in this pass; branches of parts still to come are never.
  bool polled(size_t branch) const {
    switch (branch) {
      case kConnectDeadlineBranch:
        return !streaming_;
      case kLockWatchBranch:
        return lock_watch_ && input_open_;
      case kCommandBranch:
      case kEventBranch:
        return true;
      case kKindSampleBranch:
        return connected_once_;
      case kLinkEstimateBranch:
        return static_cast<bool>(in_.estimate);
      case kPipelineOutputBranch:
        return true;
      case kClipboardBranch:
        return input_open_ && media_->clipboard_due();
      case kInputRefusalBranch:
        return media_->refusals_exist();
      case kCursorBranch:
        return media_->cursor_due();
      case kFollowUpKeyframeBranch:
        return media_->follow_up_due();
      case kWindowEventBranch:
        return in_.follow != nullptr;
      case kCaptureTargetBranch:
        return in_.follow && in_.follow->capture_target_pending();
      case kWindowScanTimerBranch:
        return in_.follow && streaming_ && !in_.follow->capture_target_pending() &&
               !in_.follow->scan_pending();
      case kWindowScanTaskBranch:
        return in_.follow && in_.follow->scan_pending();
      default:
        return LoopPaths::handles(branch) && paths_.polled(branch, paths_view());
    }
  }

  // Takes the branch's value when it has one now and handles it; false when it had none.
  asio::awaitable<std::pair<bool, Outcome>> try_branch(size_t branch) {
    switch (branch) {
      case kConnectDeadlineBranch:
        if (!deadline_.due(now()))
          co_return std::pair{false, Outcome{}};
        deadline_.take(now());
        co_return std::pair{true, Outcome{NegotiationReason{"viewer did not connect in time"}}};
      case kLockWatchBranch: {
        if (!lock_tick_.due(now()))
          co_return std::pair{false, Outcome{}};
        lock_tick_.take(now());
        auto ticking = lock_watch_->tick();
        auto end = co_await std::move(ticking);
        co_return std::pair{true, reason_of(std::move(end))};
      }
      case kCommandBranch: {
        auto command = in_.commands->try_recv();
        if (!command)
          co_return std::pair{false, Outcome{}};
        auto handling = on_command(std::move(*command));
        auto outcome = co_await std::move(handling);
        co_return std::pair{true, std::move(outcome)};
      }
      case kKindSampleBranch:
        if (!kind_sample_.due(now()))
          co_return std::pair{false, Outcome{}};
        kind_sample_.take(now());
        co_await sample_kind();
        co_return std::pair{true, Outcome{}};
      case kEventBranch: {
        auto event = in_.events->try_pop();
        if (!event)
          co_return std::pair{false, Outcome{}};
        auto handling = on_event(std::move(*event));
        auto outcome = co_await std::move(handling);
        co_return std::pair{true, std::move(outcome)};
      }
      case kLinkEstimateBranch: {
        auto estimate = media_->next_estimate();
        if (!estimate)
          co_return std::pair{false, Outcome{}};
        media_->on_estimate(*estimate);
        co_return std::pair{true, Outcome{}};
      }
      case kPipelineOutputBranch: {
        auto item = media_->next_output();
        if (!item)
          co_return std::pair{false, Outcome{}};
        auto handling = media_->on_output(std::move(*item));
        auto verdict = co_await std::move(handling);
        if (auto* error = std::get_if<Error>(&verdict))
          co_return std::pair{true, Outcome{NegotiationError{std::move(*error)}}};
        if (std::holds_alternative<PipelineWindowGone>(verdict))
          co_return std::pair{true, on_app_window_gone()};
        co_return std::pair{true, Outcome{}};
      }
      case kClipboardBranch: {
        auto ticking = media_->clipboard_tick();
        co_await std::move(ticking);
        co_return std::pair{true, Outcome{}};
      }
      case kInputRefusalBranch: {
        auto reason = media_->next_refusal();
        if (!reason)
          co_return std::pair{false, Outcome{}};
        auto refusing = media_->on_refusal(*reason);
        co_await std::move(refusing);
        co_return std::pair{true, Outcome{}};
      }
      case kCursorBranch: {
        auto ticking = media_->cursor_tick();
        co_await std::move(ticking);
        co_return std::pair{true, Outcome{}};
      }
      case kFollowUpKeyframeBranch:
        media_->take_follow_up();
        co_return std::pair{true, Outcome{}};
      case kWindowEventBranch: {
        auto taking = in_.follow->take_window_event();
        const bool taken = co_await std::move(taking);
        co_return std::pair{taken, Outcome{}};
      }
      case kCaptureTargetBranch: {
        if (!in_.follow->capture_target_done())
          co_return std::pair{false, Outcome{}};
        auto taking = in_.follow->take_capture_target();
        auto reason = co_await std::move(taking);
        auto ending = follow_end(std::move(reason));
        auto end = co_await std::move(ending);
        co_return std::pair{true, std::move(end)};
      }
      case kWindowScanTimerBranch:
        if (!window_scan_.due(now()))
          co_return std::pair{false, Outcome{}};
        window_scan_.take(now());
        in_.follow->start_scan();
        co_return std::pair{true, Outcome{}};
      case kWindowScanTaskBranch: {
        if (!in_.follow->scan_done())
          co_return std::pair{false, Outcome{}};
        auto taking = in_.follow->take_scan();
        co_await std::move(taking);
        co_return std::pair{true, Outcome{}};
      }
      default: {
        if (!LoopPaths::handles(branch))
          co_return std::pair{false, Outcome{}};
        auto trying = paths_.try_branch(branch, paths_view(), now());
        auto [taken, end] = co_await std::move(trying);
        co_return std::pair{taken, reason_of(std::move(end))};
      }
    }
  }

  LoopPaths::Loop paths_view() const { return {connected_once_, answer_applied_}; }
  static Outcome reason_of(LoopPaths::End end) {
    if (!end)
      return std::nullopt;
    return NegotiationReason{std::move(*end)};
  }

  // The window the pipeline captured is gone: following looks for what replaces it; without
  // following, the app closed.
  Outcome on_app_window_gone() {
    if (in_.follow) {
      in_.follow->window_gone();
      return std::nullopt;
    }
    return NegotiationReason{"app closed"};
  }

  asio::awaitable<Outcome> one_pass() {
    for (;;) {
      const size_t start = in_.random() % kBranchCount;
      for (size_t k = 0; k < kBranchCount; ++k) {
        const size_t branch = (start + k) % kBranchCount;
        if (!polled(branch))
          continue;
        auto [taken, outcome] = co_await try_branch(branch);
        if (taken)
          co_return std::move(outcome);
      }
      // Nothing was ready: wait for a command, a nudge or a step, then look again.
      auto receiving = in_.commands->recv();
      auto stepping = wake_->wait(kLookStep);
      auto first = co_await (std::move(receiving) || std::move(stepping));
      if (first.index() == 0) {
        auto& command = std::get<0>(first);
        if (!command)
          co_return NegotiationEnded{true};
        auto handling = on_command(std::move(*command));
        co_return co_await std::move(handling);
      }
    }
  }

  asio::awaitable<Outcome> on_command(SessionCommand command) {
    if (auto* end = std::get_if<SessionEnd>(&command))
      co_return NegotiationEnded{end->may_return};
    auto& payload = std::get<SessionSignal>(command).payload;
    namespace sp = protocol::signal_payload;
    if (std::holds_alternative<sp::Offer>(payload)) {
      KLOG_WARN(kSessionLogTarget, "ignoring offer from viewer", {"session_id", sid()});
    } else if (auto* answer = std::get_if<sp::Answer>(&payload)) {
      if (!answer_applied_) {
        auto handling = on_first_answer(std::move(*answer));
        co_return co_await std::move(handling);
      }
      auto taking = paths_.restart_answer(std::move(*answer));
      co_return reason_of(co_await std::move(taking));
    } else if (auto* ice = std::get_if<sp::Ice>(&payload)) {
      if (!answer_applied_) {
        early_candidates_.push_back(std::move(*ice));
      } else if (!paths_.hold_candidate(*ice)) {
        auto adding = add_candidate(std::move(*ice));
        co_await std::move(adding);
      }
    } else if (auto* ask = std::get_if<sp::IceRestartRequest>(&payload)) {
      auto asking = paths_.restart_request(std::move(ask->reason), now());
      co_return reason_of(co_await std::move(asking));
    } else if (std::holds_alternative<sp::ChooseWindow>(payload) ||
               std::holds_alternative<sp::WindowChosen>(payload)) {
      KLOG_DEBUG(kSessionLogTarget, "ignoring a window choice in a running session",
                 {"session_id", sid()});
    } else {
      KLOG_WARN(kSessionLogTarget, "ignoring a PIN signal in a running session",
                {"session_id", sid()});
    }
    co_return std::nullopt;
  }

  asio::awaitable<void> add_candidate(protocol::signal_payload::Ice ice) {
    auto peer = in_.peer;
    AddRemoteCandidate add = [peer](webrtc::RTCIceCandidateInit c) {
      return peer->add_remote_candidate(std::move(c));
    };
    auto adding = remote_candidate_add(add, std::move(ice), in_.session_id);
    co_await std::move(adding);
  }

  asio::awaitable<Outcome> on_first_answer(protocol::signal_payload::Answer answer) {
    try {
      answer_check(in_.binding, 0, answer.sdp, offer_sdp_, answer.bind);
    } catch (const Error& e) {
      co_return NegotiationReason{binding_failure_reason(e, in_.session_id)};
    }
    if (answer.ice_restart && in_.restarts_allowed) {
      KLOG_INFO(kSessionLogTarget, "the viewer takes part in ICE restarts", {"session_id", sid()});
      paths_.enable_restarts();
    }
    try {
      const auto picked = answer_codec_pick(answer.sdp, in_.codecs);
      if (!(picked == current_codec_)) {
        try {
          auto switching = in_.peer->switch_video_codec(picked);
          co_await std::move(switching);
        } catch (Error& e) {
          throw std::move(e).with_context("switching the video track's codec");
        }
        current_codec_ = picked;
      }
      const auto& first = in_.codecs.front();
      if (!(picked == first)) {
        KLOG_INFO(kSessionLogTarget,
                  fmt::format("the viewer did not take {} (it cannot decode it, or prefers {})",
                              media::video_codec_label(first), media::video_codec_label(picked)),
                  {"session_id", sid()});
      }
      KLOG_INFO(kSessionLogTarget,
                fmt::format("the viewer's answer picked {}", media::video_codec_label(picked)),
                {"session_id", sid()}, {"codec", media::video_codec_label(picked)});
      in_.tally->note_codec(stats_codec(picked));
      auto applying = in_.peer->apply_answer(answer.sdp);
      co_await std::move(applying);
    } catch (const Error& e) {
      co_return NegotiationError{e};
    }
    answer_applied_ = true;
    // The capture and its encoder go on getting ready while ICE and DTLS run.
    media_->prepare(current_codec_);
    auto early = std::move(early_candidates_);
    early_candidates_.clear();
    for (auto& ice : early) {
      auto adding = add_candidate(std::move(ice));
      co_await std::move(adding);
    }
    auto restarting = paths_.after_first_answer(now());
    co_return reason_of(co_await std::move(restarting));
  }

  asio::awaitable<Outcome> on_event(SessionEvent event) {
    if (auto* local = std::get_if<LocalCandidateEvent>(&event))
      co_return on_local_candidate(std::move(*local));
    if (auto* change = std::get_if<StateChangeEvent>(&event))
      co_return co_await on_state(change->state);
    if (auto* input = std::get_if<InputChannelEvent>(&event)) {
      if (input->kind == InputChannelEvent::Kind::Open) {
        input_open_ = true;
        media_->on_input_open();
      } else if (input->kind == InputChannelEvent::Kind::Message) {
        media_->on_input_message(input->text);
      } else if (input->kind == InputChannelEvent::Kind::Closed) {
        auto lingering = linger("input channel closed");
        co_return co_await std::move(lingering);
      }
    }
    if (std::holds_alternative<KeyframeRequestedEvent>(event))
      media_->on_rtcp_keyframe_request();
    if (std::holds_alternative<MicrophoneTrackEvent>(event)) {
      if (auto error = media_->on_microphone_track())
        co_return NegotiationError{std::move(*error)};
    }
    if (auto* packet = std::get_if<MicrophonePacketEvent>(&event))
      media_->on_microphone_packet(packet->payload);
    co_return std::nullopt;
  }

  Outcome on_local_candidate(LocalCandidateEvent local) {
    const auto& line = local.candidate.candidate;
    KLOG_INFO(kSessionLogTarget, "a candidate of this PC: " + candidate_summary(line),
              {"session_id", sid()});
    const auto type = candidate_type_of(line);
    auto send = [this](const webrtc::RTCIceCandidateInit& c) {
      return send_signal(protocol::signal_payload::Ice{c.candidate, c.sdp_mid, c.sdp_mline_index});
    };
    if (type == "srflx") {
      paths_.note_udp_answered();
      note_udp_answered();
      if (in_.fixed_address) {
        SendCandidate sender = send;
        if (!session_local_candidates(local.candidate, *in_.fixed_address, nullptr, sender,
                                      in_.session_id)) {
          return NegotiationError{Error("sending a candidate: the hub connection is gone")};
        }
      }
    } else if (type == "relay") {
      paths_.relay_candidate(line, local.url);
    }
    paths_.local_candidate_sent(local.candidate);
    if (!send(local.candidate))
      return NegotiationError{Error("sending a candidate: the hub connection is gone")};
    return std::nullopt;
  }

  asio::awaitable<Outcome> on_state(webrtc::RTCPeerConnectionState state) {
    using S = webrtc::RTCPeerConnectionState;
    last_state_ = state;
    KLOG_INFO(kSessionLogTarget, fmt::format("peer connection {}", state_name(state)),
              {"session_id", sid()});
    if (state == S::Connected) {
      connected_once_ = true;
      co_await on_connected();
      if (paths_.connected_again(now()) && streaming_) {
        // The pipeline sends a keyframe on the new path.
        keyframe_wanted_ = true;
        keyframe_honoured_at_ = now();
      }
    } else if (state == S::Disconnected) {
      paths_.disconnected(now());
    } else if (state == S::Failed || state == S::Closed) {
      if (state == S::Failed) {
        auto restarting = paths_.failed(now());
        auto [taken, end] = co_await std::move(restarting);
        if (taken)
          co_return reason_of(std::move(end));
      }
      if (paths_.in_series()) {
        KLOG_INFO(kSessionLogTarget,
                  fmt::format("ICE restart: gave up, the connection is {}", state_name(state)),
                  {"session_id", sid()});
      }
      auto lingering = linger(fmt::format("connection {}", state_name(state)));
      co_return co_await std::move(lingering);
    }
    co_return std::nullopt;
  }

  asio::awaitable<void> on_connected() {
    const auto reading = co_await in_.peer->read_connection();
    const auto& pair = reading.pair;
    if (!pair)
      co_return;
    in_.tally->note_sample(pair->path, reading.bytes);
    paths_.connected(pair->local, now());
    const bool tcp_relay_in_use = paths_.tcp_relay_in_use();
    std::string_view word = "direct";
    uint8_t status = kPathDirect;
    if (pair->path == protocol::NetworkPath::Relay) {
      word = tcp_relay_in_use ? "relay over TCP" : "relay over UDP";
      status = tcp_relay_in_use ? kPathRelayTcp : kPathRelayUdp;
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now() - in_.plan->started_at);
    KLOG_INFO(kSessionLogTarget, "connected", {"session_id", sid()}, {"path", word},
              {"ms", ms.count()});
    in_.status_set_path(status);
    protocol::ConnectionKind kind = protocol::ConnectionKind::DirectP2p;
    switch (pair->path) {
      case protocol::NetworkPath::Lan:
        kind = protocol::ConnectionKind::DirectLan;
        break;
      case protocol::NetworkPath::Direct:
        kind = protocol::ConnectionKind::DirectP2p;
        break;
      case protocol::NetworkPath::Relay:
        kind = tcp_relay_in_use ? protocol::ConnectionKind::RelayTcp
                                : protocol::ConnectionKind::RelayUdp;
        break;
    }
    hub::stats_note_kind(*in_.tally, kind, now());
  }

  asio::awaitable<void> sample_kind() {
    auto pair = co_await in_.peer->selected_pair();
    if (!pair)
      co_return;
    const auto kind = hub::connection_kind_of(pair->path, pair->local, in_.plan->bridge_addresses);
    hub::stats_note_kind(*in_.tally, kind, now());
  }

  asio::awaitable<Outcome> linger(std::string reason) {
    auto waiting = end_after_grace(std::move(reason), kEndLinger, *in_.commands, *in_.clock);
    co_return co_await std::move(waiting);
  }

  SessionLoopInputs in_;
  std::shared_ptr<SessionWake> wake_ = std::make_shared<SessionWake>();
  std::string offer_sdp_;
  media::VideoCodec current_codec_ = media::VideoCodec::Vp9{};
  bool answer_applied_ = false;
  bool connected_once_ = false;
  bool input_open_ = false;
  // Asked of the pipeline when a restart series connected again.
  bool keyframe_wanted_ = false;
  std::optional<platform::SteadyTime> keyframe_honoured_at_;
  LoopPaths paths_;
  bool streaming_ = false;
  std::optional<webrtc::RTCPeerConnectionState> last_state_;
  std::vector<protocol::signal_payload::Ice> early_candidates_;
  LoopTimer deadline_;
  LoopTimer kind_sample_;
  std::unique_ptr<SessionStreaming> media_;
  LoopTimer window_scan_;
  std::optional<LockWatch> lock_watch_;
  LoopTimer lock_tick_;
  // Left by the following for the loop: frame_size again, app_closed before the end, the error
  // of a pipeline restart.
  bool frame_size_due_ = false;
  bool app_closed_due_ = false;
  std::optional<Error> follow_error_;
};

}  // namespace

asio::awaitable<NegotiationOutcome> session_loop(SessionLoopInputs inputs) {
  Loop loop(std::move(inputs));
  co_return co_await loop.run();
}

}  // namespace kestrovan::session
