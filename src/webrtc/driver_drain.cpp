// The drain of received datagrams: what a socket holds after a completed read, each datagram to
// the relay, the STUN gatherer or the core.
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

// Receives tried after each completed read before the loop selects again.
constexpr size_t kDrainReceives = 64;

}  // namespace

Future<size_t> driver_drain_udp(PeerConnectionDriver& d,
                                SocketAddress local,
                                AsyncUdpSocket& socket,
                                MutableByteSpan buffer) {
  size_t taken = 0;
  while (taken < kDrainReceives) {
    MutableByteSpan bufs[1] = {buffer};
    ReceiveInfo records[1];
    auto got = udp_recv_ready(socket, bufs, records);
    if (!got.ok() || got.value() == 0)
      break;
    ++taken;
    co_await driver_handle_udp_receive(d, local, records[0].source, buffer, records[0].length,
                                       records[0].stride);
  }
  co_return taken;
}

size_t gro_recv_buffer_len(size_t gro_segments) {
  if (gro_segments < 2)
    return 2'000;
  return std::min<size_t>(gro_segments, 64) * 1'500;
}

Future<Result<void, WebrtcError>> driver_handle_inbound(PeerConnectionDriver& d,
                                                        TaggedDatagram datagram) {
  if (turn_relayer_accepts(d.turn_relayer, datagram))
    co_return turn_relayer_handle_datagram(d.turn_relayer, datagram);
  if (stun_gatherer_accepts(d.stun_gatherer, datagram))
    co_return stun_gatherer_handle_datagram(d.stun_gatherer, datagram);
  auto core = co_await d.shared->core.lock();
  co_return (*core)->handle_datagram(datagram);
}

Future<void> driver_handle_udp_receive(PeerConnectionDriver& d,
                                       SocketAddress local,
                                       SocketAddress source,
                                       ByteSpan buffer,
                                       size_t length,
                                       size_t stride) {
  const size_t s = stride == 0 ? 1 : stride;
  length = std::min(length, buffer.size());
  for (size_t o = 0; o < length; o += s) {
    const size_t end = std::min(o + s, length);
    TaggedDatagram t;
    t.now = d.shared->runtime->runtime_now();
    t.local_addr = local;
    t.peer_addr = source;
    t.protocol = TransportProtocol::Udp;
    t.payload.assign(buffer.begin() + o, buffer.begin() + end);
    auto r = co_await driver_handle_inbound(d, std::move(t));
    if (!r.ok())
      KLOG_ERROR(kDriverLog, fmt::format("handle_read error: {}", r.error().message()));
  }
}

}  // namespace kestrovan::webrtc
