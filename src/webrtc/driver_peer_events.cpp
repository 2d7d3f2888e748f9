// The driver's peer events: the core's events to the event handler, data channels and remote
// tracks opened for them, and received media and data routed to their readers.
#include "webrtc/driver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <random>
#include <variant>

#include "base/log.h"
#include "ice/candidate.h"
#include "runtime/ready_receive.h"
#include "runtime/task_runtime.h"
#include "webrtc/driver_helpers.h"
#include "webrtc/event_handler.h"
#include "webrtc/media/remote_track.h"
#include "webrtc/media/rtp_transceiver.h"

namespace kestrovan::webrtc {

using namespace kestrovan::runtime;

namespace asio = boost::asio;

namespace {

// A data channel event of the core; an opened channel the core knows gets its reader first, and
// the event handler hears of it.
Future<void> driver_data_channel_event(PeerConnectionDriver& d, DataChannelStateEvent e) {
  auto& shared = *d.shared;
  if (e.kind == 0) {
    bool known = false;
    {
      auto core = co_await shared.core.lock();
      known = (*core)->has_data_channel(e.id);
    }
    if (known) {
      auto [tx, rx] = channel<DataChannelEvent>(kQueueCapacity);
      bool inserted = false;
      {
        auto channels = co_await shared.data_channels.lock();
        inserted = data_channel_sender_insert(*channels, e.id, std::move(tx));
      }
      if (inserted)
        co_await shared.handler->on_data_channel(
            data_channel_handle_new(d.shared, std::move(rx), e.id));
    }
  }
  co_await driver_data_channel_events(shared, d.pending_deliveries, e.id,
                                      DataChannelEvent::of_core_event(e.kind));
}

// The remote track an opened track event makes, when its receiver receives and no track of its id
// is there yet: registered with its transceiver's receiver and among the remote tracks.
Future<std::shared_ptr<RemoteTrack>> driver_open_remote_track(PeerConnectionDriver& d,
                                                              const TrackOpened& opened,
                                                              const std::string& t) {
  auto& shared = *d.shared;
  const auto& init = opened.init;
  std::optional<TrackDescription> description;
  {
    auto core = co_await shared.core.lock();
    const auto* tr = (*core)->transceiver(init.receiver_id.index);
    if (tr && receives(tr->direction) && tr->receiver) {
      const auto& rt = tr->receiver->track;
      description = track_description_new(rt.stream_id, rt.track_id, rt.label, rt.kind, {});
    }
  }
  if (!description)
    co_return nullptr;
  {
    auto tracks = co_await shared.remote_tracks.lock();
    if (tracks->count(t) != 0)
      co_return nullptr;
  }
  auto [tx, rx] = channel<RTCTrackEvent>(kQueueCapacity);
  std::shared_ptr<RemoteTrack> track =
      track_remote_new(std::move(*description), init.receiver_id,
                       ChannelSender<PeerConnectionDriverCommand>(shared.commands), std::move(rx));
  {
    auto map = co_await shared.transceivers.lock();
    auto it = map->find(init.receiver_id.index);
    if (it == map->end())
      it = map->emplace(init.receiver_id.index,
                        std::make_shared<RtpTransceiverHandle>(d.shared, init.receiver_id.index))
               .first;
    auto receiver = std::make_shared<RtpReceiverHandle>(d.shared, track, init.receiver_id);
    auto slot = co_await it->second->receiver_slot()->lock();
    *slot = std::move(receiver);
  }
  {
    auto tracks = co_await shared.remote_tracks.lock();
    tracks->erase(t);
    tracks->emplace(t, RemoteTrackEntry{std::move(tx), track});
  }
  co_return track;
}

// An opened track takes the codings of its receiver that carry its SSRC and that it lacks.
Future<void> driver_add_opened_codings(PeerConnectionDriver& d,
                                       const TrackOpened& opened,
                                       RemoteTrack& track) {
  const auto& init = opened.init;
  std::vector<TrackCoding> codings;
  {
    auto core = co_await d.shared->core.lock();
    const auto* tr = (*core)->transceiver(init.receiver_id.index);
    if (tr && receives(tr->direction) && tr->receiver)
      for (const auto& c : tr->receiver->track.codings)
        if (c.ssrc && *c.ssrc == init.ssrc)
          codings.push_back(c);
  }
  auto ssrcs = co_await track.ssrcs();
  for (auto& c : codings) {
    if (std::find(ssrcs.begin(), ssrcs.end(), *c.ssrc) != ssrcs.end())
      continue;
    ssrcs.push_back(*c.ssrc);
    co_await track.add_coding(std::move(c));
  }
}

// The track event to the remote track of its id, as the event its reader hears.
Future<void> driver_push_track_event(PeerConnectionDriver& d,
                                     const CoreTrackEvent& track_event,
                                     const std::string& t) {
  std::optional<ChannelSender<RTCTrackEvent>> sender;
  std::shared_ptr<RemoteTrack> track;
  {
    auto tracks = co_await d.shared->remote_tracks.lock();
    if (auto it = tracks->find(t); it != tracks->end()) {
      sender.emplace(it->second.events);
      track = it->second.track;
    }
  }
  if (!sender) {
    KLOG_ERROR(kDriverLog, fmt::format("Failed to get track_remote: {} for RTCTrackEvent", t));
    co_return;
  }
  RTCTrackEvent pushed;
  if (const auto* opened = std::get_if<TrackOpened>(&track_event)) {
    co_await driver_add_opened_codings(d, *opened, *track);
    pushed = track_event::OnOpen{opened->init};
  } else if (std::holds_alternative<TrackFailed>(track_event)) {
    pushed = track_event::OnError{};
  } else if (std::holds_alternative<TrackEnding>(track_event)) {
    pushed = track_event::OnEnding{};
  } else {
    pushed = track_event::OnEnded{};
  }
  const std::string name(track_event_name(pushed));
  auto r = sender->try_send(std::move(pushed));
  if (!r.ok())
    KLOG_ERROR(
        kDriverLog,
        fmt::format(
            "Failed to send RTCTrackEvent {} to track remote {}: {}", name, t,
            r.error().kind == TrySendError<RTCTrackEvent>::Kind::Full ? "Full" : "Disconnected"));
}

// A track event of the core: an opened track is made first, its reader hears the event, and the
// event handler hears of the new track last.
Future<void> driver_track_event(PeerConnectionDriver& d, CoreTrackEvent track_event) {
  const std::string t = track_event_track_id(track_event);
  std::shared_ptr<RemoteTrack> made;
  if (const auto* opened = std::get_if<TrackOpened>(&track_event))
    made = co_await driver_open_remote_track(d, *opened, t);
  co_await driver_push_track_event(d, track_event, t);
  if (made)
    co_await d.shared->handler->on_track(std::move(made));
}

}  // namespace

Future<void> driver_handle_peer_events(PeerConnectionDriver& d, CoreEvent event) {
  auto& handler = *d.shared->handler;
  switch (event.index()) {
    case 0:
      co_await handler.on_negotiation_needed();
      co_return;
    case 1:
      co_await handler.on_ice_candidate(std::get<1>(std::move(event)));
      co_return;
    case 2:
      co_await handler.on_ice_candidate_error(std::get<2>(std::move(event)));
      co_return;
    case 3:
      co_await handler.on_signaling_state_change(std::get<3>(event));
      co_return;
    case 4:
      co_await handler.on_ice_connection_state_change(std::get<4>(event));
      co_return;
    case 5:
      co_await handler.on_ice_gathering_state_change(std::get<5>(event));
      co_return;
    case 6:
      co_await handler.on_connection_state_change(std::get<6>(event));
      co_return;
    case 7:
      co_await driver_data_channel_event(d, std::get<7>(event));
      co_return;
    default:
      co_await driver_track_event(d, std::get<8>(std::move(event)));
      co_return;
  }
}

namespace {

// Drops of one kind are logged once and then every 256th time, with the count so far.
bool log_drop(uint64_t& count) {
  return (count++ & 0xff) == 0;
}

template <class T>
std::string refused_text(const TrySendError<T>& e, const std::string& item) {
  return fmt::format("{}({})", e.kind == TrySendError<T>::Kind::Full ? "Full" : "Disconnected",
                     item);
}

}  // namespace

Future<void> driver_route_rtp_rtcp(PeerConnectionDriver& d, ReceivedMessage message) {
  uint64_t& rtp_drops = d.rtp_drops;
  uint64_t& rtcp_drops = d.rtcp_drops;
  auto& shared = *d.shared;
  if (auto* m = std::get_if<ReceivedRtp>(&message)) {
    auto tracks = co_await shared.remote_tracks.lock();
    auto it = tracks->find(m->track_id);
    if (it == tracks->end()) {
      if (log_drop(rtp_drops))
        KLOG_ERROR(kDriverLog,
                   fmt::format("Failed to get track_remote: {} for RtpPacket", m->track_id),
                   log::Field("dropped", rtp_drops));
      co_return;
    }
    auto r = it->second.events.try_send(track_event::OnRtpPacket{std::move(m->packet)});
    if (!r.ok() && log_drop(rtp_drops)) {
      const auto& e = r.error();
      KLOG_ERROR(kDriverLog,
                 fmt::format("Failed to send RtpPacket to track remote {}: {}", m->track_id,
                             refused_text(e, track_event_text(e.message))),
                 log::Field("dropped", rtp_drops));
    }
    co_return;
  }
  if (auto* m = std::get_if<ReceivedRtcp>(&message)) {
    std::optional<ChannelSender<RTCTrackEvent>> remote;
    {
      auto tracks = co_await shared.remote_tracks.lock();
      if (auto it = tracks->find(m->track_id); it != tracks->end())
        remote.emplace(it->second.events);
    }
    if (remote) {
      auto r = remote->try_send(track_event::OnRtcpPacket{std::move(m->packets)});
      if (!r.ok() && log_drop(rtcp_drops)) {
        const auto& e = r.error();
        KLOG_ERROR(kDriverLog,
                   fmt::format("Failed to send RtcpPacket to track remote {}: {}", m->track_id,
                               refused_text(e, track_event_text(e.message))));
      }
      co_return;
    }
    std::optional<ChannelSender<RtcpBatch>> local;
    {
      auto rtcp = co_await shared.local_track_rtcp.lock();
      if (auto it = rtcp->find(m->track_id); it != rtcp->end())
        local.emplace(it->second);
    }
    if (!local) {
      if (log_drop(rtcp_drops))
        KLOG_ERROR(kDriverLog,
                   fmt::format("Failed to route RtcpPacket: no track for {}", m->track_id));
      co_return;
    }
    auto r = local->try_send(std::move(m->packets));
    if (!r.ok() && log_drop(rtcp_drops)) {
      const auto& e = r.error();
      KLOG_ERROR(kDriverLog, fmt::format("Failed to send RtcpPacket to track local {}: {}",
                                         m->track_id, refused_text(e, rtcp_batch_text(e.message))));
    }
    co_return;
  }
  auto& m = std::get<ReceivedDataChannelMessage>(message);
  co_await driver_data_channel_events(shared, d.pending_deliveries, m.id,
                                      DataChannelEvent::of_message(std::move(m.message)));
}

}  // namespace kestrovan::webrtc
