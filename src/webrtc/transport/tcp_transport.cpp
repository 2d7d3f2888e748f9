#include "webrtc/transport/tcp_transport.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include "base/log.h"
#include "ice/candidate.h"

namespace kestrovan::webrtc {
namespace {

constexpr std::string_view kLog = kTcpTransportLog;

auto address_key(const SocketAddress& a) {
  std::array<uint8_t, 16> bytes{};
  std::memcpy(bytes.data(), a.ip.data(), a.ip.size());
  return std::make_tuple(a.ip.family(), bytes, a.port, a.flowinfo, a.scope_id);
}

// Read errors worth reading again after. Connection refused and reset end the stream: a stream
// whose reads keep failing at once must not be read again without end.
bool is_transient_read_error(const std::error_code& e) {
  return e == std::errc::operation_would_block || e == std::errc::resource_unavailable_try_again ||
         e == std::errc::timed_out || e == std::errc::interrupted;
}

Future<TcpAcceptResult> tcp_accept_once(SocketAddress at,
                                        std::shared_ptr<AsyncTcpListener> listener) {
  auto r = co_await listener->accept();
  co_return TcpAcceptResult{at, std::move(r)};
}

Future<TcpReadResult> tcp_read_once(FourTuple four_tuple, std::shared_ptr<AsyncTcpStream> stream) {
  Bytes buffer(kTcpReadBufferSize);
  auto r = co_await stream->read(buffer);
  co_return TcpReadResult{four_tuple, std::move(buffer), std::move(r)};
}

Future<Result<size_t, WebrtcError>> tcp_write_frame(Bytes frame,
                                                    std::shared_ptr<AsyncTcpStream> stream) {
  auto r = co_await stream->write_all(frame);
  if (!r)
    co_return Err{WebrtcError::from_io(r.error())};
  co_return frame.size() - 2;
}

Future<Result<size_t, WebrtcError>> completed(Result<size_t, WebrtcError> r) {
  co_return r;
}

void arm_accept(TcpTransport& t, const SocketAddress& at) {
  auto it = t.tcp_listeners.find(at);
  if (it != t.tcp_listeners.end())
    t.accepts.push(tcp_accept_once(at, it->second));
}

}  // namespace

bool SocketAddressLess::operator()(const SocketAddress& a, const SocketAddress& b) const {
  return address_key(a) < address_key(b);
}

bool FourTupleLess::operator()(const FourTuple& a, const FourTuple& b) const {
  SocketAddressLess less;
  if (less(a.local_addr, b.local_addr))
    return true;
  if (less(b.local_addr, a.local_addr))
    return false;
  return less(a.peer_addr, b.peer_addr);
}

TcpTransport tcp_transport_new(
    std::map<SocketAddress, std::shared_ptr<AsyncTcpListener>, SocketAddressLess> listeners) {
  TcpTransport t;
  t.tcp_listeners = std::move(listeners);
  for (const auto& [at, listener] : t.tcp_listeners)
    t.accepts.push(tcp_accept_once(at, listener));
  return t;
}

std::vector<RTCIceCandidateInit> tcp_transport_host_candidates(const TcpTransport& t) {
  std::vector<RTCIceCandidateInit> out;
  for (const auto& [at, listener] : t.tcp_listeners) {
    for (auto [type, port] : {std::pair{ice::TcpType::Passive, at.port},
                              std::pair{ice::TcpType::Active, kActiveCandidatePort}}) {
      ice::CandidateHostConfig config;
      config.base.network = "tcp";
      config.base.address = at.ip.to_string();
      config.base.port = port;
      config.base.component = 1;
      config.tcp_type = type;
      auto candidate = ice::new_candidate_host(std::move(config));
      if (!candidate)
        continue;
      auto init = candidate_to_init(*candidate);
      if (init)
        out.push_back(std::move(init).value());
    }
  }
  return out;
}

void tcp_transport_connect_passive_candidate(const ice::Candidate& candidate,
                                             std::shared_ptr<AsyncRuntime> runtime,
                                             IncomingTcpSink sink) {
  if (!ice::network_type_is_tcp(candidate.network_type) ||
      candidate.tcp_type != ice::TcpType::Passive)
    return;
  auto ip = IpAddress::parse(candidate.address);
  if (!ip)
    return;  // a multicast-DNS name, say
  SocketAddress remote{*ip, candidate.port};
  auto* rt = runtime.get();
  rt->runtime_spawn(tcp_transport_connect(remote, std::move(runtime), std::move(sink)));
}

Task tcp_transport_connect(SocketAddress remote,
                           std::shared_ptr<AsyncRuntime> runtime,
                           IncomingTcpSink sink) {
  KLOG_TRACE(kLog, fmt::format("Initiating TCP connect to {}", remote.to_string()));
  auto connected = co_await runtime->runtime_connect_tcp(remote);
  if (!connected) {
    KLOG_ERROR(kLog, fmt::format("Failed to connect TCP to {}: {}", remote.to_string(),
                                 connected.error().message()));
    co_return;
  }
  auto stream = std::move(connected).value();
  auto local = stream->local_addr();
  auto peer = stream->peer_addr();
  IncomingTcpStream incoming{FourTuple{local ? *local : SocketAddress{}, peer ? *peer : remote},
                             std::move(stream)};
  // A closed channel drops the stream, without a log.
  (void)co_await sink(std::move(incoming));
}

std::optional<FourTuple> tcp_transport_handle_accept(TcpTransport& t, TcpAcceptResult accepted) {
  if (!accepted.result)
    KLOG_ERROR(kLog, fmt::format("TCP accept error: {}", accepted.result.error().message()));
  arm_accept(t, accepted.listener);
  if (!accepted.result)
    return std::nullopt;
  auto [stream, peer] = std::move(accepted.result).value();
  auto local = stream->local_addr();
  FourTuple four_tuple{local ? *local : accepted.listener, peer};
  KLOG_TRACE(kLog, fmt::format("Accepted TCP stream on {} from {}",
                               four_tuple.local_addr.to_string(), peer.to_string()));
  tcp_transport_add_stream(t, four_tuple, std::move(stream));
  return four_tuple;
}

std::vector<TaggedDatagram> tcp_transport_handle_read(TcpTransport& t,
                                                      TcpReadResult read,
                                                      SteadyTime now) {
  std::vector<TaggedDatagram> out;
  const FourTuple& key = read.four_tuple;
  if (read.result && *read.result > 0) {
    if (auto d = t.decoders.find(key); d != t.decoders.end()) {
      d->second.feed(ByteSpan(read.buffer).first(std::min(*read.result, read.buffer.size())));
      while (auto frame = d->second.next_frame())
        out.push_back(TaggedDatagram{now, key.local_addr, key.peer_addr, TransportProtocol::Tcp,
                                     std::nullopt, std::move(*frame)});
    }
    if (auto s = t.streams.find(key); s != t.streams.end())
      t.reads.push(tcp_read_once(key, s->second));
  } else if (read.result) {
    KLOG_TRACE(kLog, fmt::format("TCP connection EOF for {}", key.debug_text()));
    tcp_transport_remove_stream(t, key);
  } else if (is_transient_read_error(read.result.error())) {
    KLOG_TRACE(kLog, fmt::format("Transient TCP read error on {}: {}", key.debug_text(),
                                 read.result.error().message()));
    if (auto s = t.streams.find(key); s != t.streams.end())
      t.reads.push(tcp_read_once(key, s->second));
  } else {
    KLOG_ERROR(kLog, fmt::format("TCP read error on {}: {}", key.debug_text(),
                                 read.result.error().message()));
    tcp_transport_remove_stream(t, key);
  }
  return out;
}

void tcp_transport_add_stream(TcpTransport& t,
                              const FourTuple& four_tuple,
                              std::shared_ptr<AsyncTcpStream> stream) {
  t.streams[four_tuple] = stream;
  t.decoders.insert_or_assign(four_tuple, rtc::TcpFrameDecoder{});
  t.reads.push(tcp_read_once(four_tuple, std::move(stream)));
}

void tcp_transport_remove_stream(TcpTransport& t, const FourTuple& four_tuple) {
  t.streams.erase(four_tuple);
  t.decoders.erase(four_tuple);
}

Future<Result<size_t, WebrtcError>> tcp_transport_send(TcpTransport& t,
                                                       const TaggedDatagram& datagram) {
  FourTuple key{datagram.local_addr, datagram.peer_addr};
  std::shared_ptr<AsyncTcpStream> stream;
  if (auto it = t.streams.find(key); it != t.streams.end()) {
    stream = it->second;
  } else {
    for (const auto& [k, s] : t.streams) {
      auto peer = s->peer_addr();
      if (peer && *peer == datagram.peer_addr) {
        stream = s;
        break;
      }
    }
  }
  if (!stream) {
    KLOG_TRACE(kLog, fmt::format("No TCP stream found for {}", key.debug_text()));
    return completed(size_t{0});
  }
  auto frame = rtc::tcp_frame_encode(datagram.payload);
  if (!frame)
    return completed(Err{WebrtcError::general(fmt::format(
        "datagram of {} bytes does not fit an RFC 4571 frame", datagram.payload.size()))});
  return tcp_write_frame(std::move(*frame), std::move(stream));
}

}  // namespace kestrovan::webrtc
