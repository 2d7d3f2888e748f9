#include "webrtc/media/peer_connection_shared.h"

#include "webrtc/media/remote_track.h"
#include "webrtc/media/rtp_transceiver.h"

namespace kestrovan::webrtc {

PeerConnectionShared::PeerConnectionShared(std::shared_ptr<AsyncRuntime> runtime_in,
                                           std::shared_ptr<PeerConnectionEventHandler> handler_in,
                                           std::unique_ptr<PeerConnectionCore> core_in,
                                           ChannelSender<PeerConnectionDriverCommand> commands_in,
                                           uint64_t notify_limit_in,
                                           bool rebind_on_ice_restart_in)
    : runtime(std::move(runtime_in)),
      handler(std::move(handler_in)),
      notify_limit(notify_limit_in == 0 ? kNoSendLimit : notify_limit_in),
      core(std::move(core_in)),
      commands(std::move(commands_in)),
      rebind_on_ice_restart(rebind_on_ice_restart_in) {}

PeerConnectionShared::~PeerConnectionShared() = default;

std::pair<std::shared_ptr<PeerConnectionShared>, ChannelReceiver<PeerConnectionDriverCommand>>
peer_connection_shared_new(std::shared_ptr<AsyncRuntime> runtime,
                           std::shared_ptr<PeerConnectionEventHandler> handler,
                           std::unique_ptr<PeerConnectionCore> core,
                           uint64_t notify_limit,
                           bool rebind_on_ice_restart) {
  auto [tx, rx] = channel<PeerConnectionDriverCommand>(kQueueCapacity);
  auto shared = std::make_shared<PeerConnectionShared>(std::move(runtime), std::move(handler),
                                                       std::move(core), std::move(tx), notify_limit,
                                                       rebind_on_ice_restart);
  return {std::move(shared), std::move(rx)};
}

Future<void> peer_connection_notify_write(PeerConnectionShared& shared) {
  if (!shared.write_pending.exchange(true)) {
    (void)shared.commands.try_send(WriteNotify{});
    co_return;
  }
  const uint64_t before = shared.write_notify_skips.fetch_add(1);
  if ((before & 0x7F) == 0x7F)
    co_await shared.runtime->runtime_yield_now();
}

namespace {

// The map's contents are dropped after its lock is released.
template <class Map>
Future<void> empty_map(AsyncMutex<Map>& cell) {
  Map dropped;
  {
    auto guard = co_await cell.lock();
    dropped.swap(*guard);
  }
}

}  // namespace

Future<void> peer_connection_shared_release(PeerConnectionShared& shared) {
  co_await empty_map(shared.transceivers);
  co_await empty_map(shared.remote_tracks);
  co_await empty_map(shared.local_track_rtcp);
  co_await empty_map(shared.data_channels);
}

}  // namespace kestrovan::webrtc
