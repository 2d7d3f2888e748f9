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
#include "platform/window_queries.h"
#include "hub/status_board.h"
#include "media/audio_capture.h"
#include "media/capture_encode.h"
#include "media/input_desktop.h"
#include "media/input_thread.h"
#include "media/lock_view.h"
#include "platform/clipboard.h"
#include "platform/desktop.h"
#include "platform/services.h"
#include "runtime/blocking.h"
#include "session/lock_watch.h"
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

// The session's side of a take of the app's window that ended without a window.
NegotiationOutcome negotiation_outcome_of(apps::TakeEnd end) {
  if (auto* ended = std::get_if<apps::TakeEndedByHub>(&end))
    return NegotiationEnded{ended->may_return};
  if (auto* reason = std::get_if<apps::TakeEndReason>(&end))
    return NegotiationReason{std::move(reason->text)};
  return NegotiationError{std::move(std::get<apps::TakeEndError>(end).error)};
}

// The window control's events as the values of the following's channel.
apps::WindowEventSender window_event_sender(std::shared_ptr<apps::WindowEventChannel> channel) {
  return [channel = std::move(channel)](apps::WindowEvent event) {
    channel->push(static_cast<uint8_t>(event));
  };
}

// The machine's facts the following reads: the platform's, the apps through the manager, the
// games through the games list the run mode gives.
apps::FollowMachine session_follow_machine(const std::shared_ptr<apps::AppsManager>& manager,
                                           const std::shared_ptr<SessionServices>& services) {
  auto app_for_window = [manager](const protocol::AppInfo& window) -> std::optional<state::AppSpec> {
    if (!manager)
      return std::nullopt;
    return manager->app_for_window(window);
  };
  auto configured = [manager] {
    return manager ? manager->apps_settings_snapshot().list : std::vector<state::AppSpec>{};
  };
  auto classify =
      [services](const std::string& exe,
                 const std::vector<std::string>& ancestors) -> std::optional<apps::GameReason> {
    apps::GameDetector detector;
    for (const auto& path : apps::game_config_store_exes())
      detector.windows_listed.push_back(apps::game_key(path));
    for (const auto& path : services->remembered_games())
      detector.remembered.push_back(apps::game_key(path));
    return apps::classify_game_process(detector, exe, ancestors);
  };
  auto remember_game = [services](const std::string& exe) { return services->remember_game(exe); };
  return apps::system_follow_machine(std::move(app_for_window), std::move(configured),
                                     std::move(classify), std::move(remember_game));
}

// What the steps of one session's negotiation hand each other. Lives on the negotiation's frame
// for the whole session; the loop takes pointers into it.
struct Negotiation {
  SessionRun& run;
  std::shared_ptr<SessionServices> services;
  protocol::Uuid session_id;
  std::string sid;
  platform::Clock& clock;
  std::shared_ptr<apps::AppsManager> manager;
  std::vector<media::VideoCodec> codecs;
  // The process the session started, while its launch is recent.
  std::optional<apps::ProcKey> launched;
  apps::FollowMachine follow_machine;
  std::function<apps::WindowFollow(WindowId)> snapshot_of;
  std::optional<apps::WindowFollow> snapshot;  // the record of the app's window followed
  // Window control on the app's window; its events go to the channel the following reads.
  std::shared_ptr<apps::WindowEventChannel> window_events =
      std::make_shared<apps::WindowEventChannel>();
  std::shared_ptr<apps::WindowControl> control;
  std::vector<apps::ProcKey> roots;
  std::chrono::seconds launch_timeout{60};
  // A hand-over to another window runs as a blocking job; the stop at the end waits for it.
  std::shared_ptr<std::mutex> control_use = std::make_shared<std::mutex>();
  std::shared_ptr<media::ClipboardSync> clipboard;
  // The input thread of the window the session follows; a switch replaces it.
  media::CaptureRegion input_region;
  media::RefusalSender refusal_sender;
  std::shared_ptr<media::UnboundedReceiver<protocol::InputRefusal>> refusals;
  std::shared_ptr<std::unique_ptr<media::InputThreadHandle>> input =
      std::make_shared<std::unique_ptr<media::InputThreadHandle>>();
  std::shared_ptr<SessionEventQueue> events = std::make_shared<SessionEventQueue>();
  std::shared_ptr<LinkEstimateCell> estimate;
  UdpPathPlan plan;
  std::optional<SocketAddress> fixed_address;
  std::shared_ptr<SessionPeer> peer;
  std::shared_ptr<apps::WindowFollowing> follow;
  // The session's one lock view: the lock branch and the lock watch set it, the capture-encode
  // thread and every input thread of the session read it.
  media::LockView lock_view = media::lock_view_new();

  std::optional<uint32_t> launched_pid() const {
    return launched ? std::optional<uint32_t>(launched->pid) : std::nullopt;
  }
};

// The window's area and the codecs offered for it.
asio::awaitable<void> choose_offered_codecs(Negotiation& n) {
  std::optional<uint64_t> area;
  if (!is_app_id(n.run.app_value)) {
    const WindowId window = n.run.app_value;
    auto rect =
        co_await runtime::run_blocking([window] { return platform::window_frame_rect(window); });
    if (rect) {
      area = static_cast<uint64_t>(std::max<int64_t>(0, rect->width())) *
             static_cast<uint64_t>(std::max<int64_t>(0, rect->height()));
    }
  }
  n.codecs =
      session_codec_list(n.services->codec_choice(), n.services->codec_decision(), area, n.sid);
  KLOG_INFO(kSessionLogTarget, offering_line(n.codecs), {"session", n.sid});
}

// The record of the app's window the session follows from. The process the session started
// counts while its launch is recent.
asio::awaitable<void> snapshot_app_windows(Negotiation& n) {
  auto& run = n.run;
  if (run.record.main_launch && run.record.main_launch->root.pid != 0 &&
      n.clock.steady_now() - run.start_instant < apps::kRecentLaunch)
    n.launched =
        apps::ProcKey{run.record.main_launch->root.pid, run.record.main_launch->root.start_time};
  n.follow_machine = session_follow_machine(n.manager, n.services);
  n.snapshot_of = [follow_machine = n.follow_machine, session_id = n.session_id,
                   record = run.record, launched = n.launched,
                   session_start = run.start_filetime](WindowId window) {
    std::optional<apps::ProcessMatcher> record_launch;
    if (record.main_launch)
      record_launch = record.main_launch->matcher;
    return apps::app_windows_snapshot(follow_machine, session_id, std::move(record_launch),
                                      record.processes, window, launched, session_start);
  };
  if (!is_app_id(run.app_value)) {
    const WindowId window = run.app_value;
    auto snapping = runtime::run_blocking(
        [snapshot_of = n.snapshot_of, window] { return snapshot_of(window); });
    n.snapshot = co_await std::move(snapping);
  }
}

// The lock check: a PC locked as the session starts shows its lock screen first. The reason the
// session ends with, if it does.
asio::awaitable<std::optional<NegotiationOutcome>> check_locked_pc(Negotiation& n) {
  const bool locked = co_await runtime::run_blocking([] { return media::check_input_desktop(); });
  if (!locked)
    co_return std::nullopt;
  LockBranchSteps steps;
  steps.clock = &n.clock;
  steps.open = lock_view_open_step(n.services, n.lock_view);
  steps.still_locked = []() -> asio::awaitable<bool> {
    co_return co_await runtime::run_blocking([] { return media::check_input_desktop(); });
  };
  auto branch = lock_branch(std::move(steps), n.session_id);
  auto outcome = co_await std::move(branch);
  if (auto* reason = std::get_if<LockReason>(&outcome))
    co_return NegotiationReason{reason->text};
  co_return std::nullopt;
}

// The lock watch's steps over the session's services and lock view.
LockWatchSteps session_lock_watch_steps(Negotiation& n) {
  LockWatchSteps steps;
  steps.clock = &n.clock;
  steps.precheck = [services = n.services]() -> asio::awaitable<lock::LockResult<bool>> {
    auto checking = runtime::run_blocking([services] { return services->lock_view_precheck(); });
    co_return co_await std::move(checking);
  };
  steps.open = lock_view_open_step(n.services, n.lock_view);
  steps.shown = [view = n.lock_view] { return media::lock_view_active(view); };
  steps.helper_stopped = [view = n.lock_view] { return media::lock_view_stopped(view); };
  steps.take = [view = n.lock_view] { media::lock_view_take(view); };
  return steps;
}

// Taking the app's window: window control starts on it; its events go to the channel the
// loop's window branch reads. How the session ended, when the take ended it.
asio::awaitable<std::optional<NegotiationOutcome>> take_window_under_control(Negotiation& n) {
  n.roots = apps::replacement_roots(n.run.record);
  n.launch_timeout = std::chrono::seconds(n.manager ? n.manager->app_launch_timeout({}) : 60);
  if (!n.snapshot)
    co_return std::nullopt;
  apps::WindowTakeOps ops;
  ops.spawn_control = [viewport = n.run.setup.viewport, window_events = n.window_events,
                       view = n.lock_view](WindowId window) {
    apps::WindowControlOptions options;
    options.lock_view = media::lock_view_active(view);
    return apps::spawn_window_control_thread(window, viewport, options,
                                             window_event_sender(window_events));
  };
  ops.window_exists = [](WindowId window) { return platform::desktop().is_window(window); };
  ops.snapshot = n.snapshot_of;
  ops.handover_possible = [&clock = n.clock, session_id = n.session_id,
                           launched_pid = n.launched_pid(),
                           started_at = n.run.start_instant](const apps::WindowFollow& f) {
    return apps::app_handover_possible(
        session_id, apps::HandoverFacts{launched_pid, f.pid, clock.steady_now() - started_at, {}});
  };
  ops.watch_replacement = [session_id = n.session_id, roots = n.roots,
                           launch_timeout = n.launch_timeout](const apps::WindowFollow& gone,
                                                              bool handover) {
    return apps::follow_replacement_watch(session_id, gone, roots, launch_timeout, false, handover);
  };
  ops.replaced = [&run = n.run, manager = n.manager, session_id = n.session_id](
                     WindowId, const apps::ReplacementCandidate& next) {
    run.app_value = next.info.id;
    if (next.pid != 0)
      run.record.processes.push_back(ProcKey{next.pid, 0});
    if (manager)
      manager->register_session(session_id, next.info.id);
  };
  ops.wait_for_end = [&run = n.run, session_id = n.session_id] {
    return wait_for_end(run.commands, session_id);
  };
  auto taking = apps::take_app_window(n.session_id, std::move(*n.snapshot), ops);
  auto taken = co_await std::move(taking);
  if (auto* end = std::get_if<apps::TakeEnd>(&taken))
    co_return negotiation_outcome_of(std::move(*end));
  auto& won = std::get<apps::WindowTaken>(taken);
  n.snapshot = std::move(won.follow);
  n.control = std::make_shared<apps::WindowControl>(std::move(won.control));
  co_return std::nullopt;
}

// The clipboard is shared when the settings and the server's policy allow it; the input thread
// for the app's window (the loop hands it the viewer's input), and the link estimate.
asio::awaitable<void> share_clipboard_and_start_input(Negotiation& n) {
  const state::ClipboardSettings local = n.services->clipboard();
  const state::ClipboardSettings effective =
      n.manager ? n.manager->effective_clipboard(local) : local;
  if (effective.enabled)
    n.clipboard = std::make_shared<media::ClipboardSync>(effective.max_bytes);
  if (!is_app_id(n.run.app_value)) {
    const WindowId window = n.run.app_value;
    n.input_region.set(
        co_await runtime::run_blocking([window] { return platform::window_frame_rect(window); }));
  }
  auto [refusal_sender, refusals] = media::make_unbounded_channel<protocol::InputRefusal>();
  n.refusal_sender = std::move(refusal_sender);
  n.refusals =
      std::make_shared<media::UnboundedReceiver<protocol::InputRefusal>>(std::move(refusals));
  if (!is_app_id(n.run.app_value)) {
    *n.input = n.services->start_lock_view_input_thread(
        n.run.app_value, n.input_region, n.clipboard, n.refusal_sender, n.lock_view.input);
  }
  if (!fixed_bitrate_env())
    n.estimate = LinkEstimateCell::make(1'000'000);
}

// The UDP plan, and the fixed UDP port when the server's policy names one.
asio::awaitable<void> plan_udp_paths(Negotiation& n) {
  const auto& setup = n.run.setup;
  std::optional<SocketAddress> stun_address;
  if (auto target = stun_target_from_ice(setup.ice.servers)) {
    const std::string host_port = *target;
    // A named job: the lambda's string must not be a temporary of the co_await (see on_track).
    auto job = [host_port] { return resolve_stun_ipv4(host_port); };
    stun_address = co_await runtime::run_blocking(std::move(job));
  }
  auto inputs = udp_check_inputs(stun_address, setup.ice, n.sid);
  auto checking = session_udp_check(std::move(inputs));
  n.plan = co_await std::move(checking);
  n.plan.stun_address = stun_address;

  const auto fixed_port = n.services->fixed_port();
  if (fixed_port && !setup.ice.relay_only) {
    if (auto bound = fixed_port_bind(*fixed_port, outward_local_address(), n.sid)) {
      n.fixed_address = bound->address;
      n.plan.fixed_port = std::move(bound->hold);
    }
  }
}

// Media, interceptors and the configuration, then the peer connection and the loop's view of it.
asio::awaitable<void> build_peer_connection(Negotiation& n) {
  const auto& setup = n.run.setup;
  rtc::MediaSetup media;
  register_session_media(media, n.codecs);
  auto chain =
      session_interceptor_registry(media, make_nack_filter_pair(n.sid), n.estimate).build();

  protocol::IceConfig planned = setup.ice;
  planned.servers = n.plan.ice_servers;
  const auto ice = peer_connection_config(planned);
  webrtc::RTCConfiguration configuration;
  configuration.ice_servers = ice.ice_servers;
  configuration.ice_transport_policy = ice.ice_transport_policy;

  auto builder = webrtc::peer_connection_builder_new();
  builder = webrtc::peer_connection_builder_with_runtime(
      std::move(builder), icmp_proof_runtime_for_peer(n.plan.socket_mode));
  builder = webrtc::peer_connection_builder_with_configuration(std::move(builder), configuration);
  builder = webrtc::peer_connection_builder_with_settings(
      std::move(builder), session_core_settings(setup.ice.relay_only));
  builder = webrtc::peer_connection_builder_with_media(std::move(builder), std::move(media));
  builder = webrtc::peer_connection_builder_with_interceptors(std::move(builder), std::move(chain));
  builder = webrtc::peer_connection_builder_with_event_handler(std::move(builder),
                                                               session_event_handler(n.events));
  const bool loopback_only = co_await runtime::run_blocking([] { return only_loopback_ipv4(); });
  builder = webrtc::peer_connection_builder_with_bind_addrs(
      std::move(builder), session_bind_addrs(n.fixed_address, loopback_only));
  auto building = webrtc::peer_connection_builder_build(std::move(builder));
  auto built = co_await std::move(building);
  if (!built.ok())
    throw Error(built.error().message()).with_context("creating peer connection");
  n.peer = peer_connection_session_peer(built.value(), n.session_id, n.events);
}

// What the streaming asks of the window control: its fit and its refit for a new viewport.
void connect_window_control(Negotiation& n, StreamingServices& streaming) {
  const std::weak_ptr<apps::WindowControl> weak = n.control;
  streaming.window_scale_pct = [weak] {
    auto c = weak.lock();
    return c ? c->fitted_percent() : uint16_t{100};
  };
  streaming.window_resizable = [weak] {
    auto c = weak.lock();
    return c ? c->fitted() : true;
  };
  streaming.post_viewport = [weak, sid = n.sid](const protocol::Viewport& viewport) {
    auto c = weak.lock();
    if (!c)
      return;
    auto posted = apps::post_window_control_request(*c, viewport);
    if (!posted.ok())
      KLOG_DEBUG(kSessionLogTarget,
                 "the viewport did not reach the window control: " + posted.error().joined(),
                 {"session", sid});
  };
}

// The machine the streaming works on: the input thread, the clipboard, the window control, the
// capture-encode thread and the sound of the streamed window's process.
StreamingServices session_streaming_services(Negotiation& n) {
  StreamingServices streaming;
  // The viewer's pointer, keys and text go to the input thread of the followed window.
  if (*n.input) {
    streaming.to_input_thread = [input = n.input](protocol::ViewerInput item) {
      if (*input)
        (*input)->send(std::move(item));
    };
  }
  // The input threads' refusals (of this window and of any the session follows later) reach the
  // loop, which tells the viewer once "input" is open.
  streaming.next_refusal = [from = n.refusals]() { return from->try_recv(); };
  streaming.clipboard = n.clipboard;
  if (n.clipboard)
    streaming.clipboard_sequence = [] { return platform::clipboard().sequence(); };
  streaming.audio_output = n.services->audio_output();
  if (n.control)
    connect_window_control(n, streaming);
  streaming.session_services = n.services;
  streaming.lock_view = n.lock_view;
  streaming.window_process = [](platform::WindowId window) -> std::optional<uint32_t> {
    const uint32_t pid = platform::window_process_id(window);
    if (pid == 0)
      return std::nullopt;
    return pid;
  };
  streaming.audio_source = [](platform::WindowId window) -> std::optional<AudioFrameSource> {
    std::shared_ptr<media::AudioCapture> capture =
        media::open_audio_capture(media::AudioTarget{platform::window_process_id(window), {}});
    return AudioFrameSource([capture]() -> std::optional<Result<std::vector<float>, Error>> {
      return media::next_audio_frame(*capture);
    });
  };
  return streaming;
}

// The session loop's inputs over the negotiation's state.
SessionLoopInputs session_loop_inputs(Negotiation& n) {
  auto& run = n.run;
  SessionLoopInputs in;
  in.session_id = n.session_id;
  in.codecs = n.codecs;
  in.peer = n.peer;
  in.events = n.events;
  in.commands = &run.commands;
  in.outbox = run.setup.outbox;
  in.plan = &n.plan;
  in.fixed_address = n.fixed_address;
  in.tally = &run.tally;
  in.binding.keys = run.setup.binding_keys;
  in.clock = &n.clock;
  in.input = n.input->get();
  in.streaming = session_streaming_services(n);
  in.restarts_allowed = !no_ice_restart_env();
  auto rng = std::make_shared<std::mt19937>(std::random_device{}());
  in.random = [rng] { return static_cast<uint32_t>((*rng)()); };
  in.status_set_path = [](std::optional<uint8_t> p) { hub::status_set_path(p); };
  in.estimate = n.estimate;
  in.viewport = run.setup.viewport;
  if (!is_app_id(run.app_value))
    in.window = run.app_value;
  in.request_ice_servers = run.setup.ice.servers;
  in.lock_watch = session_lock_watch_steps(n);
  return in;
}

// Following the app's window: the record the take ended with, the window control's channel.
void follow_app_window(Negotiation& n) {
  if (!n.snapshot || !n.control)
    return;
  auto& run = n.run;
  apps::FollowSeams seams;
  seams.wait_for_window_back = [&clock = n.clock, session_id = n.session_id, roots = n.roots,
                                launch_timeout = n.launch_timeout, launched_pid = n.launched_pid(),
                                started_at = run.start_instant](
                                   const apps::WindowFollow& followed, bool launchers,
                                   std::optional<std::chrono::nanoseconds> since_input) {
    const bool handover = apps::app_handover_possible(
        session_id, apps::HandoverFacts{launched_pid, followed.pid, clock.steady_now() - started_at,
                                        since_input});
    return apps::follow_replacement_watch(session_id, followed, roots, launch_timeout, launchers,
                                          handover);
  };
  seams.current_game = [] { return std::optional<apps::GameOutcome>{}; };
  // The control carries the viewport it was last given.
  seams.take_window = [control = n.control, control_use = n.control_use, view = n.lock_view](
                          WindowId window, const std::optional<apps::GameOutcome>& game,
                          apps::WindowEventSink sink) -> std::optional<std::string> {
    std::lock_guard lock(*control_use);
    apps::WindowControlOptions options;
    options.lock_view = media::lock_view_active(view);
    if (game)
      options.base_keep_reason = game->reason;
    auto taken = apps::window_control_request(
        *control, window, options,
        [sink](apps::WindowEvent event) { sink(static_cast<uint8_t>(event)); });
    if (taken.ok())
      return std::nullopt;
    return std::move(taken).take_error().error.joined();
  };
  seams.register_session = [&run, manager = n.manager, session_id = n.session_id](WindowId window) {
    run.app_value = window;
    if (manager)
      manager->register_session(session_id, window);
  };
  seams.start_input_thread = [services = n.services, input = n.input, input_region = n.input_region,
                              clipboard = n.clipboard, refusals_to = n.refusal_sender,
                              view = n.lock_view](WindowId window) mutable {
    input_region.set(platform::window_frame_rect(window));
    input->reset();
    *input = services->start_lock_view_input_thread(window, input_region, clipboard, refusals_to,
                                                    view.input);
  };
  seams.note_window_process = [&run, session_start = run.start_filetime](
                                  uint32_t pid, uint64_t created, const std::string& exe) {
    return note_window_process(run.record, pid, created, exe, session_start);
  };
  seams.session_app_exe = [exe = n.snapshot->exe]() -> std::optional<std::string> {
    if (exe.empty())
      return std::nullopt;
    return exe;
  };
  n.follow = std::make_shared<apps::WindowFollowing>(n.session_id, std::move(*n.snapshot),
                                                     n.follow_machine, std::move(seams), n.clock,
                                                     n.window_events);
}

// After the loop: the path cleared, the last reading, the close; the session's window cell holds
// the window followed last, when it still lives, and a game the following noted goes to the
// session's end; window control ends off the runtime's threads (its stop waits for the thread
// and puts the app's windows back).
asio::awaitable<void> close_after_loop(Negotiation& n) {
  auto& run = n.run;
  hub::status_set_path(std::nullopt);
  const auto reading = co_await n.peer->read_connection();
  const auto& pair = reading.pair;
  run.tally.note_sample(pair ? std::optional(pair->path) : std::nullopt, reading.bytes);
  if (pair) {
    hub::stats_note_kind(run.tally,
                         hub::connection_kind_of(pair->path, pair->local, n.plan.bridge_addresses),
                         n.clock.steady_now());
  }
  if (auto error = co_await n.peer->close())
    KLOG_DEBUG(kSessionLogTarget, "closing peer connection: " + *error, {"session", n.sid});
  n.events->close();
  // The lock view's lease goes at once, so that the lock service is free for the next session.
  media::lock_view_take(n.lock_view);
  if (n.follow) {
    const apps::WindowFollow last = n.follow->followed();
    n.follow.reset();
    auto alive = runtime::run_blocking(
        [window = last.window] { return platform::window_process_id(window) != 0; });
    if (co_await std::move(alive))
      run.app_value = last.window;
    if (last.noted_game && !run.game_check)
      run.game_check = last.noted_game;
  }
  if (n.control) {
    auto stopping = runtime::run_blocking(
        [control = std::move(n.control), control_use = n.control_use]() mutable {
          std::lock_guard lock(*control_use);
          apps::stop_window_control_thread(*control);
          control.reset();
        });
    co_await std::move(stopping);
  }
}

}  // namespace

asio::awaitable<NegotiationOutcome> session_negotiate(SessionRun& run) {
  const auto services = run.context->services;
  Negotiation n{run,
                services,
                run.setup.session_id,
                run.setup.session_id.to_string(),
                *run.context->clock,
                services->apps_manager()};
  co_await choose_offered_codecs(n);
  co_await snapshot_app_windows(n);
  if (auto ended = co_await check_locked_pc(n))
    co_return std::move(*ended);
  if (auto ended = co_await take_window_under_control(n))
    co_return std::move(*ended);
  co_await share_clipboard_and_start_input(n);
  co_await plan_udp_paths(n);
  co_await build_peer_connection(n);
  SessionLoopInputs in = session_loop_inputs(n);
  follow_app_window(n);
  in.follow = n.follow;
  auto looping = session_loop(std::move(in));
  auto outcome = co_await std::move(looping);
  co_await close_after_loop(n);
  co_return outcome;
}

}  // namespace kestrovan::session
