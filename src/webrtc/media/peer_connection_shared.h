// PeerConnectionShared: the state one peer connection's operations, its driver task and its
// track, transceiver and data-channel objects share. Every member that changes sits behind its own
// AsyncMutex or is atomic; the shared state itself is held by shared_ptr (the connection, the
// driver task and every handle made for the connection).
//
// Lock order: the transceivers map before a transceiver's sender or receiver slot; a sender slot
// before the core lock; the core lock before a local track's description lock. data_channels,
// remote_tracks and local_track_rtcp are always taken alone. The core lock is never held while a
// command is sent, a handler is called or the network is awaited.
//
// The maps cache objects that themselves hold the shared state (a transceiver handle, its sender
// and receiver handles): peer_connection_shared_release breaks that cycle once the connection is
// closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "webrtc/core/peer_connection_core.h"
#include "webrtc/media/driver_command.h"
#include "webrtc/media/media_events.h"
#include "runtime/async_mutex.h"
#include "runtime/channel.h"
#include "runtime/notify.h"
#include "runtime/runtime.h"

namespace kestrovan::webrtc {

using namespace kestrovan::runtime;

// Defined with the peer connection; the objects here only keep the handler, never call it.
class PeerConnectionEventHandler;
class RemoteTrack;
class RtpTransceiverHandle;

// The capacity of the driver's command channel, of each data channel's delivery queue, of each
// remote track's event channel and of each local track's RTCP queue.
inline constexpr size_t kQueueCapacity = 256;
// The data channels' send limit that means "no limit".
inline constexpr uint64_t kNoSendLimit = std::numeric_limits<uint64_t>::max();

using CoreCell = AsyncMutex<std::unique_ptr<PeerConnectionCore>>;
using CoreGuard = AsyncMutexGuard<std::unique_ptr<PeerConnectionCore>>;

struct RemoteTrackEntry {
  ChannelSender<RTCTrackEvent> events;
  std::shared_ptr<RemoteTrack> track;
};

struct PeerConnectionShared {
  PeerConnectionShared(std::shared_ptr<AsyncRuntime> runtime,
                       std::shared_ptr<PeerConnectionEventHandler> handler,
                       std::unique_ptr<PeerConnectionCore> core,
                       ChannelSender<PeerConnectionDriverCommand> commands,
                       uint64_t notify_limit,
                       bool rebind_on_ice_restart);
  ~PeerConnectionShared();
  PeerConnectionShared(const PeerConnectionShared&) = delete;
  PeerConnectionShared& operator=(const PeerConnectionShared&) = delete;

  const std::shared_ptr<AsyncRuntime> runtime;
  const std::shared_ptr<PeerConnectionEventHandler> handler;
  // Write notifications that found one already pending.
  std::atomic<uint64_t> write_notify_skips{0};
  // The data channels' send limit in bytes; kNoSendLimit means none (0 is stored as that).
  const uint64_t notify_limit;
  // Every operation and every driver step takes this lock for each access to the core.
  CoreCell core;
  // Transceiver index -> its one handle (the cache of get_transceivers).
  AsyncMutex<std::unordered_map<size_t, std::shared_ptr<RtpTransceiverHandle>>> transceivers;
  // The sending end of the driver's command channel (capacity 256).
  const ChannelSender<PeerConnectionDriverCommand> commands;
  // notify_all on close and when the driver stops (and once per driver pass while a send limit
  // is set, so waiting senders check again).
  Notify driver_state_event;
  // Data-channel identifier -> the sending end of its delivery queue.
  AsyncMutex<std::unordered_map<uint64_t, ChannelSender<DataChannelEvent>>> data_channels;
  // Remote track id -> its event channel and the track.
  AsyncMutex<std::unordered_map<std::string, RemoteTrackEntry>> remote_tracks;
  // Bound local track id -> the sending end of its RTCP queue.
  AsyncMutex<std::unordered_map<std::string, ChannelSender<RtcpBatch>>> local_track_rtcp;
  // Notified by a data-channel reader that took an item while deliveries_pending was set.
  Notify delivery_room_event;
  std::atomic<bool> write_pending{false};
  std::atomic<bool> closed{false};
  // True while the driver holds data-channel items that did not fit their queue.
  std::atomic<bool> deliveries_pending{false};
  // Set by operations that restart ICE when rebind_on_ice_restart; the driver swaps it to false.
  std::atomic<bool> rebind_requested{false};
  const bool rebind_on_ice_restart;
};

// The shared state over a new core, and the receiving end of its command channel (for the
// driver). A notify_limit of 0 means no limit.
std::pair<std::shared_ptr<PeerConnectionShared>, ChannelReceiver<PeerConnectionDriverCommand>>
peer_connection_shared_new(std::shared_ptr<AsyncRuntime> runtime,
                           std::shared_ptr<PeerConnectionEventHandler> handler,
                           std::unique_ptr<PeerConnectionCore> core,
                           uint64_t notify_limit = 0,
                           bool rebind_on_ice_restart = false);

// The write notification: tells the driver that the core has something to send. At most one
// WriteNotify waits in the channel at a time (the driver clears write_pending at the top of each
// pass); a full or closed channel drops it silently. Every 128th coalesced call yields the calling
// task once so the driver gets to run. `shared` outlives the returned future.
Future<void> peer_connection_notify_write(PeerConnectionShared& shared);

// Runs f(core) under the core lock and completes with its result; the future holds `shared`.
template <class F>
Future<std::invoke_result_t<F&, PeerConnectionCore&>> with_core(
    std::shared_ptr<PeerConnectionShared> shared,
    F f) {
  auto core = co_await shared->core.lock();
  co_return f(**core);
}

namespace detail {
template <class T>
struct IsResult : std::false_type {};
template <class T, class E>
struct IsResult<Result<T, E>> : std::true_type {};
}  // namespace detail

// f(core) once check(core) (a Result<void, WebrtcError>) holds, all under one core lock; the
// check's error otherwise. f answers a plain value (wrapped), nothing, or a Result of its own.
template <class Check, class F>
auto with_checked_core(std::shared_ptr<PeerConnectionShared> shared, Check check, F f) {
  using R = std::invoke_result_t<F&, PeerConnectionCore&>;
  using Out = std::conditional_t<detail::IsResult<R>::value, R, Result<R, WebrtcError>>;
  return with_core(
      std::move(shared),
      [check = std::move(check), f = std::move(f)](PeerConnectionCore& core) mutable -> Out {
        if (auto r = check(core); !r.ok())
          return Err{r.error()};
        if constexpr (std::is_void_v<R>) {
          f(core);
          return Ok{};
        } else {
          return f(core);
        }
      });
}

// Empties the transceivers, remote_tracks, local_track_rtcp and data_channels maps, which breaks
// the reference cycle between the shared state and the handles it caches and ends every reader
// (remote tracks, RTCP readers and data channels see their queues close once drained). For the
// end of a closed connection; the maps fill again only through new operations. `shared` outlives
// the returned future.
Future<void> peer_connection_shared_release(PeerConnectionShared& shared);

}  // namespace kestrovan::webrtc
