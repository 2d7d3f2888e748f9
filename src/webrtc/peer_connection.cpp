#include "webrtc/peer_connection.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "base/log.h"
#include "ice/candidate.h"
#include "platform/services.h"
#include "rtc/sdp.h"
#include "rtc/stun_crypto.h"
#include "webrtc/driver.h"
#include "runtime/task_runtime.h"

namespace kestrovan::webrtc {

using namespace kestrovan::runtime;

namespace {

constexpr char kNoTransceiver[] = "RTPTransceiver not existed";
// How long close lets the driver run its last pass (close_notify, SCTP shutdown, TURN
// deallocation) before it aborts the task.
constexpr auto kCloseGrace = std::chrono::milliseconds(100);
constexpr auto kCloseGraceStep = std::chrono::milliseconds(1);

WebrtcError io_other(std::string text) {
  return WebrtcError{WebrtcError::Kind::Io, std::make_error_code(std::errc::io_error),
                     std::move(text)};
}

// The certificate's date: the platform's wall clock when services run, else the system's.
SystemTime wall_now() {
  static platform::RealClock real;
  return (platform::installed() ? platform::clock() : static_cast<platform::Clock&>(real))
      .system_now();
}

}  // namespace

PeerConnectionBuilder peer_connection_builder_new() {
  return PeerConnectionBuilder{};
}
PeerConnectionBuilder peer_connection_builder_with_runtime(PeerConnectionBuilder b,
                                                           std::shared_ptr<AsyncRuntime> runtime) {
  b.runtime = std::move(runtime);
  return b;
}
PeerConnectionBuilder peer_connection_builder_with_configuration(PeerConnectionBuilder b,
                                                                 RTCConfiguration configuration) {
  b.configuration = std::move(configuration);
  return b;
}
PeerConnectionBuilder peer_connection_builder_with_settings(PeerConnectionBuilder b,
                                                            CoreSettings settings) {
  b.settings = std::move(settings);
  return b;
}
PeerConnectionBuilder peer_connection_builder_with_media(PeerConnectionBuilder b,
                                                         MediaSetup media) {
  b.media = std::move(media);
  return b;
}
PeerConnectionBuilder peer_connection_builder_with_interceptors(PeerConnectionBuilder b,
                                                                InterceptorChain interceptors) {
  b.interceptors = std::move(interceptors);
  return b;
}
PeerConnectionBuilder peer_connection_builder_with_event_handler(
    PeerConnectionBuilder b,
    std::shared_ptr<PeerConnectionEventHandler> handler) {
  b.handler = std::move(handler);
  return b;
}
PeerConnectionBuilder peer_connection_builder_with_bind_addrs(PeerConnectionBuilder b,
                                                              std::vector<std::string> addrs) {
  b.udp_addrs = std::move(addrs);
  return b;
}

Future<Result<std::shared_ptr<PeerConnectionHandle>, WebrtcError>> peer_connection_builder_build(
    PeerConnectionBuilder b) {
  // Runtime.
  std::shared_ptr<AsyncRuntime> runtime = std::move(b.runtime);
  if (!runtime) {
    if (auto def = default_webrtc_runtime())
      runtime = std::move(*def);
  }
  if (!runtime)
    co_return Err{io_other("no async runtime found")};

  // Crypto provider: the process-wide one (OpenSSL's) when none was given.
  if (!b.settings.crypto_provider)
    b.settings.crypto_provider = rtc::openssl_crypto_provider();
  if (!b.settings.crypto_provider)
    co_return Err{WebrtcError::general("failed to resolve a default crypto provider: none")};
  auto crypto = b.settings.crypto_provider;

  const bool rebind_on_ice_restart = b.settings.rebind_on_ice_restart;
  const bool mdns_enabled = b.settings.multicast_dns_switch() != 0;
  const auto refresh = b.settings.turn_refresh_interval;

  auto created =
      PeerConnectionCore::create(CoreSetup{std::move(b.configuration), std::move(b.media),
                                           std::move(b.settings), std::move(b.interceptors)},
                                 runtime->runtime_now(), wall_now());
  if (!created.ok())
    co_return Err{created.error()};
  auto core = std::move(created).value();

  if (!b.handler)
    co_return Err{io_other("no event handler found")};

  auto ice_servers = core->get_configuration().ice_servers;
  const auto policy = core->get_configuration().ice_transport_policy;

  auto [shared, commands] = peer_connection_shared_new(
      runtime, std::move(b.handler), std::move(core), b.notify_limit, rebind_on_ice_restart);
  auto pc = std::make_shared<PeerConnection>(shared, b.reactor_threads != 0);
  auto [ready_tx, ready_rx] = channel<DriverReady>(1);

  DriverInputs inputs;
  inputs.udp_addrs = std::move(b.udp_addrs);
  inputs.tcp_addrs = std::move(b.tcp_addrs);
  inputs.ice_servers = std::move(ice_servers);
  inputs.ice_transport_policy = policy;
  inputs.refresh_interval = refresh;
  inputs.shared = shared;
  inputs.crypto_provider = std::move(crypto);
  inputs.commands.emplace(std::move(commands));
  inputs.ready.emplace(std::move(ready_tx));
  inputs.rebind_on_ice_restart = rebind_on_ice_restart;
  inputs.mdns_enabled = mdns_enabled;
  shared.reset();

  auto task = peer_connection_driver_task(std::move(inputs));
  TaskHandle handle = b.reactor_threads != 0
                          ? runtime->runtime_spawn_pinned(b.reactor_threads, std::move(task))
                          : runtime->runtime_spawn(std::move(task));
  co_await pc->set_driver_task(std::move(handle));

  auto ready = co_await ready_rx.recv();
  if (!ready)
    co_return Err{WebrtcError::general("peer connection driver stopped before initialization")};
  if (!ready->ok())
    co_return Err{ready->error()};
  co_return pc;
}

PeerConnection::PeerConnection(std::shared_ptr<PeerConnectionShared> shared, bool on_reactor_pool)
    : shared_(std::move(shared)),
      driver_task_(std::make_shared<AsyncMutex<std::optional<TaskHandle>>>(std::nullopt)),
      on_reactor_pool_(on_reactor_pool) {}

PeerConnection::~PeerConnection() {
  // The last handle gone without close: the driver stops (it still closes the TURN allocations),
  // wherever it runs, and its sockets go with it.
  shared_->closed.store(true);
  shared_->driver_state_event.notify_all();
  (void)shared_->commands.try_send(Close{});
}

Future<void> PeerConnection::set_driver_task(TaskHandle task) {
  auto slot = co_await driver_task_->lock();
  slot->emplace(std::move(task));
}

Future<bool> PeerConnection::driver_finished() {
  auto slot = co_await driver_task_->lock();
  co_return !slot->has_value() || (*slot)->is_finished();
}

Future<Result<void, WebrtcError>> PeerConnection::send_command(PeerConnectionDriverCommand c) {
  return send_driver_command(ChannelSender<PeerConnectionDriverCommand>(shared_->commands),
                             std::move(c));
}

Future<Result<void, WebrtcError>> PeerConnection::close() {
  Result<void, WebrtcError> closed = Ok{};
  {
    auto core = co_await shared_->core.lock();
    closed = (*core)->close();
  }
  shared_->closed.store(true);
  shared_->driver_state_event.notify_all();
  (void)shared_->commands.try_send(Close{});

  std::optional<TaskHandle> task;
  {
    auto slot = co_await driver_task_->lock();
    task = std::exchange(*slot, std::nullopt);
  }
  if (task) {
    // One last pass for the driver: what the core queued on close (close_notify, the SCTP
    // shutdown) and the TURN deallocations go out before the task is stopped.
    Duration waited{0};
    while (!task->is_finished() && waited < kCloseGrace) {
      co_await shared_->runtime->runtime_sleep(kCloseGraceStep);
      waited += kCloseGraceStep;
    }
    task->abort();
  }
  co_return closed;
}

Future<Result<RTCSessionDescription, WebrtcError>> PeerConnection::create_offer(
    std::optional<RTCOfferOptions> options) {
  const auto opts = options.value_or(RTCOfferOptions{});
  if (opts.ice_restart && shared_->rebind_on_ice_restart)
    shared_->rebind_requested.store(true);
  auto core = co_await shared_->core.lock();
  co_return (*core)->create_offer(opts);
}

Future<Result<RTCSessionDescription, WebrtcError>> PeerConnection::create_answer(
    std::optional<RTCAnswerOptions> options) {
  auto core = co_await shared_->core.lock();
  co_return (*core)->create_answer(options.value_or(RTCAnswerOptions{}));
}

Future<Result<void, WebrtcError>> PeerConnection::set_local_description(
    RTCSessionDescription description) {
  {
    auto core = co_await shared_->core.lock();
    auto r =
        (*core)->set_local_description(std::move(description), shared_->runtime->runtime_now());
    if (!r.ok())
      co_return r;
  }
  co_return co_await send_command(IceGathering{});
}

Future<std::optional<RTCSessionDescription>> PeerConnection::local_description() {
  auto core = co_await shared_->core.lock();
  co_return (*core)->local_description();
}
Future<std::optional<RTCSessionDescription>> PeerConnection::current_local_description() {
  auto core = co_await shared_->core.lock();
  co_return (*core)->current_local_description();
}
Future<std::optional<RTCSessionDescription>> PeerConnection::pending_local_description() {
  auto core = co_await shared_->core.lock();
  co_return (*core)->pending_local_description();
}
Future<uint8_t> PeerConnection::can_trickle_ice_candidates() {
  auto core = co_await shared_->core.lock();
  co_return static_cast<uint8_t>((*core)->can_trickle_ice_candidates());
}

std::optional<std::pair<std::string, std::string>> description_ice_credentials(
    const RTCSessionDescription& description) {
  auto parsed = rtc::SessionDescription::parse(description.sdp);
  if (!parsed.ok())
    return std::nullopt;
  const auto& sdp = parsed.value();
  auto pick = [&sdp](std::string_view name) -> std::optional<std::string> {
    if (auto v = sdp.first(name))
      return std::string(*v);
    for (bool inactive : {false, true}) {
      for (const auto& m : sdp.media) {
        if (m.has("inactive") != inactive)
          continue;
        if (auto v = m.first(name))
          return std::string(*v);
      }
    }
    return std::nullopt;
  };
  auto ufrag = pick("ice-ufrag");
  auto pwd = pick("ice-pwd");
  if (!ufrag || !pwd)
    return std::nullopt;
  return std::make_pair(std::move(*ufrag), std::move(*pwd));
}

Future<Result<void, WebrtcError>> PeerConnection::set_remote_description(
    RTCSessionDescription description) {
  {
    auto core = co_await shared_->core.lock();
    if (shared_->rebind_on_ice_restart && description.sdp_type != RTCSdpType::Answer) {
      if (auto current = (*core)->current_remote_description()) {
        auto before = description_ice_credentials(*current);
        auto after = description_ice_credentials(description);
        if (before && after && *before != *after)
          shared_->rebind_requested.store(true);
      }
    }
    auto r =
        (*core)->set_remote_description(std::move(description), shared_->runtime->runtime_now());
    if (!r.ok())
      co_return r;
  }
  co_await peer_connection_notify_write(*shared_);
  co_return Ok{};
}

Future<std::optional<RTCSessionDescription>> PeerConnection::remote_description() {
  auto core = co_await shared_->core.lock();
  co_return (*core)->remote_description();
}
Future<std::optional<RTCSessionDescription>> PeerConnection::current_remote_description() {
  auto core = co_await shared_->core.lock();
  co_return (*core)->current_remote_description();
}
Future<std::optional<RTCSessionDescription>> PeerConnection::pending_remote_description() {
  auto core = co_await shared_->core.lock();
  co_return (*core)->pending_remote_description();
}

Future<Result<void, WebrtcError>> PeerConnection::add_ice_candidate(RTCIceCandidateInit candidate) {
  {
    auto core = co_await shared_->core.lock();
    auto r = (*core)->add_ice_candidate(candidate, shared_->runtime->runtime_now());
    if (!r.ok())
      co_return r;
  }
  std::string_view text = candidate.candidate;
  if (text.size() > 9 && text.starts_with("candidate:"))
    text.remove_prefix(10);
  auto parsed = ice::unmarshal_candidate(text);
  if (!parsed.ok())
    co_return Ok{};
  const auto& c = parsed.value();
  if (ice::network_type_is_tcp(c.network_type) && c.tcp_type == ice::TcpType::Passive) {
    // A named command: GCC 12 destroys an aggregate temporary of a co_await twice.
    PeerConnectionDriverCommand command = RemoteIceTcpPassiveCandidate{c};
    co_return co_await send_command(std::move(command));
  }
  co_return Ok{};
}

Future<Result<void, WebrtcError>> PeerConnection::restart_ice() {
  {
    auto core = co_await shared_->core.lock();
    (*core)->restart_ice();
  }
  if (shared_->rebind_on_ice_restart)
    shared_->rebind_requested.store(true);
  co_return co_await send_command(IceGathering{});
}

Future<RTCConfiguration> PeerConnection::get_configuration() {
  auto core = co_await shared_->core.lock();
  co_return (*core)->get_configuration();
}

Future<Result<void, WebrtcError>> PeerConnection::set_configuration(
    RTCConfiguration configuration) {
  UpdateIceConfiguration update;
  {
    auto core = co_await shared_->core.lock();
    auto r = (*core)->set_configuration(std::move(configuration));
    if (!r.ok())
      co_return r;
    update.ice_servers = (*core)->get_configuration().ice_servers;
    update.ice_transport_policy = (*core)->get_configuration().ice_transport_policy;
  }
  // Named first: g++ 12 may destroy a temporary of a co_await expression twice.
  auto send = send_command(std::move(update));
  auto sent = co_await std::move(send);
  if (!sent.ok())
    co_return Err{WebrtcError::general("peer connection driver stopped")};
  co_return Ok{};
}

Future<Result<std::shared_ptr<DataChannelHandle>, WebrtcError>> PeerConnection::create_data_channel(
    std::string label,
    std::optional<RTCDataChannelInit> init) {
  uint64_t id = 0;
  {
    auto core = co_await shared_->core.lock();
    auto r = (*core)->create_data_channel(std::move(label), init.value_or(RTCDataChannelInit{}));
    if (!r.ok())
      co_return Err{r.error()};
    id = r.value();
  }
  auto [tx, rx] = channel<DataChannelEvent>(kQueueCapacity);
  {
    auto channels = co_await shared_->data_channels.lock();
    channels->erase(id);
    channels->emplace(id, std::move(tx));
  }
  co_await peer_connection_notify_write(*shared_);
  co_return data_channel_handle_new(shared_, std::move(rx), id);
}

Future<std::vector<std::shared_ptr<RtpTransceiverHandle>>> PeerConnection::get_transceivers() {
  size_t n = 0;
  {
    auto core = co_await shared_->core.lock();
    n = (*core)->transceiver_count();
  }
  auto map = co_await shared_->transceivers.lock();
  for (size_t i = 0; i < n; ++i) {
    if (!map->count(i))
      map->emplace(i, std::make_shared<RtpTransceiverHandle>(shared_, i));
  }
  std::erase_if(*map, [n](const auto& e) { return e.first >= n; });
  std::vector<std::shared_ptr<RtpTransceiverHandle>> out;
  out.reserve(map->size());
  for (const auto& [i, t] : *map)
    out.push_back(t);
  co_return out;
}

Future<std::vector<std::shared_ptr<RtpSenderHandle>>> PeerConnection::get_senders() {
  std::vector<std::shared_ptr<RtpSenderHandle>> out;
  for (auto& t : co_await get_transceivers()) {
    auto s = co_await t->sender();
    if (s.ok() && s.value())
      out.push_back(s.value());
  }
  co_return out;
}

Future<std::vector<std::shared_ptr<RtpReceiverHandle>>> PeerConnection::get_receivers() {
  std::vector<std::shared_ptr<RtpReceiverHandle>> out;
  for (auto& t : co_await get_transceivers()) {
    auto r = co_await t->receiver();
    if (r.ok() && r.value())
      out.push_back(r.value());
  }
  co_return out;
}

Future<Result<std::shared_ptr<RtpTransceiverHandle>, WebrtcError>>
PeerConnection::transceiver_entry(size_t index) {
  size_t n = 0;
  {
    auto core = co_await shared_->core.lock();
    n = (*core)->transceiver_count();
  }
  if (index >= n)
    co_return Err{core_error(kNoTransceiver)};
  auto map = co_await shared_->transceivers.lock();
  auto it = map->find(index);
  if (it == map->end())
    it = map->emplace(index, std::make_shared<RtpTransceiverHandle>(shared_, index)).first;
  co_return it->second;
}

Future<void> PeerConnection::transceiver_set_sender(
    std::shared_ptr<RtpTransceiverHandle> transceiver,
    std::shared_ptr<RtpSenderHandle> sender) {
  auto slot = co_await transceiver->sender_slot()->lock();
  if (auto old = std::exchange(*slot, nullptr)) {
    const std::string id = co_await old->track()->id();
    {
      auto rtcp = co_await shared_->local_track_rtcp.lock();
      rtcp->erase(id);
    }
    co_await old->track()->unbind();
  }
  if (sender) {
    auto params = co_await sender->get_parameters();
    const std::string id = co_await sender->track()->id();
    auto [tx, rx] = channel<RtcpBatch>(kQueueCapacity);
    {
      auto rtcp = co_await shared_->local_track_rtcp.lock();
      rtcp->erase(id);
      rtcp->emplace(id, std::move(tx));
    }
    LocalTrackBinding binding{params.ok() ? params.value() : RTCRtpSendParameters{},
                              ChannelSender<PeerConnectionDriverCommand>(shared_->commands),
                              sender->id()};
    co_await sender->track()->bind(std::move(binding), std::move(rx));
    *slot = std::move(sender);
  }
}

Future<Result<std::shared_ptr<RtpSenderHandle>, WebrtcError>> PeerConnection::add_track(
    std::shared_ptr<LocalTrack> track) {
  size_t index = 0;
  {
    auto core = co_await shared_->core.lock();
    auto r = (*core)->add_track(co_await track->description());
    if (!r.ok())
      co_return Err{r.error()};
    index = r.value();
  }
  auto transceiver = co_await transceiver_entry(index);
  if (!transceiver.ok())
    co_return Err{transceiver.error()};
  auto sender = std::make_shared<RtpSenderHandle>(shared_, track, RTCRtpSenderId{index});
  co_await transceiver_set_sender(transceiver.value(), sender);
  co_return sender;
}

Future<Result<void, WebrtcError>> PeerConnection::remove_track(
    std::shared_ptr<RtpSenderHandle> sender) {
  const auto id = sender->id();
  {
    auto core = co_await shared_->core.lock();
    auto r = (*core)->remove_track(id);
    if (!r.ok())
      co_return r;
  }
  std::shared_ptr<RtpTransceiverHandle> transceiver;
  {
    auto map = co_await shared_->transceivers.lock();
    auto it = map->find(id.index);
    if (it != map->end())
      transceiver = it->second;
  }
  if (!transceiver)
    co_return Err{core_error(kNoTransceiver)};
  co_await transceiver_set_sender(std::move(transceiver), nullptr);
  co_return Ok{};
}

Future<Result<std::shared_ptr<RtpTransceiverHandle>, WebrtcError>>
PeerConnection::add_transceiver_from_track(std::shared_ptr<LocalTrack> track,
                                           std::optional<RTCRtpTransceiverInit> init) {
  size_t index = 0;
  {
    auto core = co_await shared_->core.lock();
    // Named first: GCC 12 destroys an aggregate temporary of a co_await twice.
    auto description = co_await track->description();
    auto chosen = init ? std::move(*init) : RTCRtpTransceiverInit();
    auto r = (*core)->add_transceiver_from_track(std::move(description), std::move(chosen));
    if (!r.ok())
      co_return Err{r.error()};
    index = r.value();
  }
  auto transceiver = co_await transceiver_entry(index);
  if (!transceiver.ok())
    co_return transceiver;
  auto sender = std::make_shared<RtpSenderHandle>(shared_, track, RTCRtpSenderId{index});
  co_await transceiver_set_sender(transceiver.value(), std::move(sender));
  co_return transceiver;
}

Future<Result<std::shared_ptr<RtpTransceiverHandle>, WebrtcError>>
PeerConnection::add_transceiver_from_kind(rtc::MediaKind kind,
                                          std::optional<RTCRtpTransceiverInit> init) {
  size_t index = 0;
  std::shared_ptr<LocalRtpTrack> track;
  {
    auto core = co_await shared_->core.lock();
    auto r = (*core)->add_transceiver_from_kind(kind, init.value_or(RTCRtpTransceiverInit{}));
    if (!r.ok())
      co_return Err{r.error()};
    index = r.value();
    if (const auto* t = (*core)->transceiver(index);
        t && direction_sends(t->direction) && t->sender)
      track = new_local_rtp_track(t->sender->track);
  }
  auto transceiver = co_await transceiver_entry(index);
  if (!transceiver.ok())
    co_return transceiver;
  if (track) {
    auto sender = std::make_shared<RtpSenderHandle>(shared_, track, RTCRtpSenderId{index});
    co_await transceiver_set_sender(transceiver.value(), std::move(sender));
  }
  co_return transceiver;
}

Future<RTCStatsReport> PeerConnection::get_stats(SteadyTime now, StatsSelector selector) {
  auto core = co_await shared_->core.lock();
  co_return (*core)->get_stats(now, selector);
}

Future<std::optional<std::shared_ptr<SctpTransportView>>> PeerConnection::sctp() {
  auto view = co_await sctp_transport_view(shared_);
  if (!view)
    co_return std::nullopt;
  co_return view;
}

}  // namespace kestrovan::webrtc
