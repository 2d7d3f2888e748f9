// The driver's sends: each datagram routed to its socket, relay or TCP stream, and runs of the
// core's datagrams to one peer sent as one segmented send where the socket allows it.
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

constexpr size_t kMaxBatch = 64;
constexpr size_t kMinBatch = 16;
// One segmented send is one UDP datagram to the kernel: its payload must fit an IPv4 packet with
// its IP and UDP headers (65,535 - 20 - 8), or the send fails with "Message too long" and the
// socket stops segmenting.
constexpr size_t kMaxBatchBytes = 65'507;

// Multicast DNS is the group's own address and port: 224.0.0.251:5353 or [ff02::fb]:5353.
bool is_mdns_peer(const SocketAddress& peer) {
  if (peer.port != kMdnsPort)
    return false;
  static const IpAddress v4 = *IpAddress::parse("224.0.0.251");
  static const IpAddress v6 = *IpAddress::parse("ff02::fb");
  return peer.ip == v4 || peer.ip == v6;
}

// A send's outcome for the failure log: the first failure of a run is logged, the rest counted.
void note_send(PeerConnectionDriver& d, const TaggedDatagram& t, const std::string* error) {
  if (error)
    d.send_failures.failed(t.peer_addr, t.local_addr, *error, d.shared->runtime->runtime_now());
  else
    d.send_failures.sent(t.peer_addr, t.local_addr);
}

Future<void> send_one(PeerConnectionDriver& d, const TaggedDatagram& t) {
  auto r = co_await driver_route_outgoing(d, t);
  if (r.ok()) {
    note_send(d, t, nullptr);
  } else {
    const std::string error = r.error().message();
    note_send(d, t, &error);
  }
}

Future<IoResult<void>> send_with_ecn(AsyncUdpSocket& socket,
                                     const TaggedDatagram& t,
                                     ByteSpan contents,
                                     std::optional<size_t> segment) {
  OutgoingDatagram out;
  out.destination = t.peer_addr;
  if (t.ecn)
    out.ecn = ecn_from_bits(*t.ecn);
  out.contents = contents;
  out.segment_size = segment;
  co_return co_await socket.poll_send(out);
}

}  // namespace

size_t driver_batch_end(const std::vector<TaggedDatagram>& list,
                        size_t begin,
                        size_t max_segments) {
  const auto& first = list[begin];
  const size_t seg = first.payload.size();
  size_t end = begin + 1;
  if (seg == 0 || max_segments < 2)
    return end;
  const size_t cap = std::min(max_segments, kMaxBatch);
  size_t bytes = seg;
  while (end < list.size() && end - begin < cap) {
    const auto& next = list[end];
    const size_t len = next.payload.size();
    if (next.protocol != TransportProtocol::Udp || !(next.peer_addr == first.peer_addr) ||
        !(next.local_addr == first.local_addr) || next.ecn != first.ecn || len == 0 || len > seg ||
        bytes + len > kMaxBatchBytes)
      break;
    bytes += len;
    ++end;
    if (len < seg)
      break;
  }
  return end;
}

bool driver_batch_segmented(size_t count, size_t max_segments) {
  return count >= 2 && count >= std::min(max_segments, kMinBatch);
}

Future<Result<void, WebrtcError>> driver_route_outgoing(PeerConnectionDriver& d, TaggedDatagram t) {
  if (t.protocol == TransportProtocol::Tcp) {
    auto r = co_await tcp_transport_send(d.tcp_transport, t);
    if (!r.ok())
      co_return Err{r.error()};
    co_return Ok{};
  }
  if (is_mdns_peer(t.peer_addr)) {
    if (!d.mdns_socket) {
      KLOG_TRACE(kDriverLog, fmt::format("None mDNS socket, drop the packet to {} from {}",
                                         t.peer_addr.to_string(), t.local_addr.to_string()));
      co_return Ok{};
    }
    auto r = co_await d.mdns_socket->send_to(t.payload, t.peer_addr);
    if (!r.ok())
      co_return Err{WebrtcError::from_io(r.error())};
    co_return Ok{};
  }
  if (turn_relayer_has_local_addr(d.turn_relayer, t.local_addr))
    co_return turn_relay_outbound(d.turn_relayer, std::move(t));
  auto it = d.udp_sockets.find(t.local_addr);
  if (it == d.udp_sockets.end()) {
    KLOG_WARN(kDriverLog, fmt::format("None tcp/udp socket, drop the packet to {} from {} for {}",
                                      t.peer_addr.to_string(), t.local_addr.to_string(), "UDP"));
    co_return Ok{};
  }
  auto socket = it->second;
  auto r = co_await send_with_ecn(*socket, t, t.payload, std::nullopt);
  if (!r.ok())
    co_return Err{WebrtcError::from_io(r.error())};
  co_return Ok{};
}

Future<bool> driver_retry_deliveries(PeerConnectionDriver& d) {
  if (d.pending_deliveries.empty())
    co_return false;
  co_return co_await d.pending_deliveries.retry(*d.shared);
}

Future<void> driver_send_core_datagrams(PeerConnectionDriver& d, std::vector<TaggedDatagram> list) {
  Bytes gso = std::move(d.gso_buffer);
  for (size_t i = 0; i < list.size();) {
    const auto& first = list[i];
    auto sock = d.udp_sockets.find(first.local_addr);
    if (first.protocol == TransportProtocol::Tcp || is_mdns_peer(first.peer_addr) ||
        turn_relayer_has_local_addr(d.turn_relayer, first.local_addr) ||
        sock == d.udp_sockets.end()) {
      co_await send_one(d, first);
      ++i;
      continue;
    }
    auto socket = sock->second;
    const bool refused = std::find(d.gso_refused.begin(), d.gso_refused.end(), first.local_addr) !=
                         d.gso_refused.end();
    const size_t max_segments = refused ? 1 : socket->max_gso_segments();
    const size_t seg = first.payload.size();
    const size_t end = driver_batch_end(list, i, max_segments);
    const size_t count = end - i;
    bool sent_as_batch = false;
    if (driver_batch_segmented(count, max_segments)) {
      gso.clear();
      for (size_t k = i; k < end; ++k)
        gso.insert(gso.end(), list[k].payload.begin(), list[k].payload.end());
      auto r = co_await send_with_ecn(*socket, first, gso, seg);
      if (r.ok()) {
        sent_as_batch = true;
      } else {
        // The kernel refused the segmented send: this batch goes one datagram at a time, and so
        // does everything later from this socket.
        KLOG_ERROR(kDriverLog, fmt::format("Failed to GSO-send {} datagrams to {} from {}: {}",
                                           count, first.peer_addr.to_string(),
                                           first.local_addr.to_string(), err_text(r.error())));
        d.gso_refused.push_back(first.local_addr);
      }
    }
    if (!sent_as_batch) {
      for (size_t k = i; k < end; ++k) {
        auto r = co_await send_with_ecn(*socket, list[k], list[k].payload, std::nullopt);
        if (r.ok()) {
          note_send(d, list[k], nullptr);
        } else {
          const std::string error = err_text(r.error());
          note_send(d, list[k], &error);
        }
      }
    } else {
      note_send(d, first, nullptr);
    }
    i = end;
  }
  gso.clear();
  d.gso_buffer = std::move(gso);
}

Future<void> driver_flush_transmits(PeerConnectionDriver& d) {
  while (auto t = stun_gatherer_collect_transmits(d.stun_gatherer)) {
    auto r = co_await driver_route_outgoing(d, *t);
    if (!r.ok()) {
      const std::string error = r.error().message();
      note_send(d, *t, &error);
      stun_gatherer_close_client(d.stun_gatherer, FourTuple{t->local_addr, t->peer_addr});
    }
  }
  auto flush_turn = [&d]() -> Future<void> {
    while (auto t = turn_relayer_collect_transmits(d.turn_relayer)) {
      auto r = co_await driver_route_outgoing(d, *t);
      if (!r.ok()) {
        const std::string error = r.error().message();
        note_send(d, *t, &error);
        if (auto c =
                turn_relayer_close_client(d.turn_relayer, FourTuple{t->local_addr, t->peer_addr});
            !c.ok())
          KLOG_ERROR(kDriverLog,
                     fmt::format("Failed to handle event in turn_relayer to {} from {}: {}",
                                 t->peer_addr.to_string(), t->local_addr.to_string(),
                                 c.error().message()));
      }
    }
  };
  co_await flush_turn();

  std::vector<TaggedDatagram> list;
  {
    auto core = co_await d.shared->core.lock();
    while (auto t = (*core)->poll_transmit())
      list.push_back(std::move(*t));
  }
  co_await driver_send_core_datagrams(d, std::move(list));
  co_await flush_turn();
}

}  // namespace kestrovan::webrtc
