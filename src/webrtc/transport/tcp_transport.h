// The ICE-TCP transport (RFC 6544): takes the connections the far side opens to the driver's TCP
// listeners (passive side), connects out to the far side's passive candidates (active side, each
// connect a task of its own), and carries datagrams over the streams framed as in RFC 4571. It
// offers a passive and an active host candidate per listener.
//
// Owned by the driver task and used on it only: the driver waits on `accepts` and `reads` in its
// select, hands each result back, and awaits the write operations of tcp_transport_send.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "rtc/tcp_framing.h"
#include "runtime/channel.h"
#include "runtime/pending_set.h"
#include "runtime/runtime.h"
#include "webrtc/transport/transport_types.h"

namespace kestrovan::ice {
struct Candidate;
}

namespace kestrovan::webrtc {

using namespace kestrovan::runtime;

inline constexpr std::string_view kTcpTransportLog =
    "kestrovan_webrtc::peer_connection::transport::tcp_transport";
// Each read gets a fresh buffer of this size; a frame may span several reads.
inline constexpr size_t kTcpReadBufferSize = 4096;
// The discard port of RFC 6544 section 4.5: active candidates carry port 9.
inline constexpr uint16_t kActiveCandidatePort = 9;

struct SocketAddressLess {
  bool operator()(const SocketAddress& a, const SocketAddress& b) const;
};
struct FourTupleLess {
  bool operator()(const FourTuple& a, const FourTuple& b) const;
};

// A connected outbound stream on its way to the driver.
struct IncomingTcpStream {
  FourTuple four_tuple;
  std::shared_ptr<AsyncTcpStream> stream;
};
// Hands a connected stream to the driver (its command channel, waiting for room); false when the
// channel is closed.
using IncomingTcpSink = std::function<Future<bool>(IncomingTcpStream)>;

// The sink over the driver's command channel, whose command type is made from IncomingTcpStream.
template <class Command>
IncomingTcpSink tcp_command_sink(ChannelSender<Command> sender) {
  // The lambda lives in the sink, which outlives each call's coroutine.
  return [sender = std::move(sender)](IncomingTcpStream s) -> Future<bool> {
    Command command(std::move(s));
    auto sent = co_await sender.send(std::move(command));
    co_return sent.ok();
  };
}

struct TcpAcceptResult {
  SocketAddress listener;
  IoResult<std::pair<std::shared_ptr<AsyncTcpStream>, SocketAddress>> result;
};

struct TcpReadResult {
  FourTuple four_tuple;
  Bytes buffer;
  IoResult<size_t> result;  // 0: the end of the stream
};

struct TcpTransport {
  std::map<SocketAddress, std::shared_ptr<AsyncTcpListener>, SocketAddressLess> tcp_listeners;
  std::map<FourTuple, std::shared_ptr<AsyncTcpStream>, FourTupleLess> streams;
  std::map<FourTuple, rtc::TcpFrameDecoder, FourTupleLess> decoders;
  PendingSet<TcpAcceptResult> accepts;  // one per listener, always re-armed
  PendingSet<TcpReadResult> reads;      // one per stream while it is in streams
};

// One accept operation per listener; must run on a task runtime (the operations are tasks).
TcpTransport tcp_transport_new(
    std::map<SocketAddress, std::shared_ptr<AsyncTcpListener>, SocketAddressLess> listeners);
// Per listener: a passive candidate on its port, then an active one on port 9.
std::vector<RTCIceCandidateInit> tcp_transport_host_candidates(const TcpTransport& t);
// Connects, in a detached task, to a far passive TCP candidate with an IP address; any other
// candidate is ignored.
void tcp_transport_connect_passive_candidate(const ice::Candidate& candidate,
                                             std::shared_ptr<AsyncRuntime> runtime,
                                             IncomingTcpSink sink);
Task tcp_transport_connect(SocketAddress remote,
                           std::shared_ptr<AsyncRuntime> runtime,
                           IncomingTcpSink sink);
// Re-arms the listener's accept; a new stream is added and its four-tuple returned.
std::optional<FourTuple> tcp_transport_handle_accept(TcpTransport& t, TcpAcceptResult accepted);
// The complete frames of a read, as datagrams at `now`; the end of the stream or a fatal error
// removes the stream.
std::vector<TaggedDatagram> tcp_transport_handle_read(TcpTransport& t,
                                                      TcpReadResult read,
                                                      SteadyTime now);
void tcp_transport_add_stream(TcpTransport& t,
                              const FourTuple& four_tuple,
                              std::shared_ptr<AsyncTcpStream> stream);
void tcp_transport_remove_stream(TcpTransport& t, const FourTuple& four_tuple);
// The write of the framed payload on the datagram's stream (or the first stream to its peer):
// completes with the payload length, or 0 when there is no stream (the datagram is dropped).
Future<Result<size_t, WebrtcError>> tcp_transport_send(TcpTransport& t,
                                                       const TaggedDatagram& datagram);

}  // namespace kestrovan::webrtc
