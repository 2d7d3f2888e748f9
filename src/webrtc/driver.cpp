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
#include "webrtc/event_handler.h"
#include "webrtc/media/remote_track.h"
#include "webrtc/media/rtp_transceiver.h"
#include "runtime/ready_receive.h"
#include "runtime/task_runtime.h"

namespace kestrovan::webrtc {

using namespace kestrovan::runtime;

namespace asio = boost::asio;

namespace {

constexpr auto kNothingDue = std::chrono::seconds(86'400);
constexpr auto kImmediateGap = std::chrono::milliseconds(1);
constexpr size_t kMaxBatch = 64;
// Receives tried after each completed read before the loop selects again.
constexpr size_t kDrainReceives = 64;
constexpr size_t kMinBatch = 16;
// One segmented send is one UDP datagram to the kernel: its payload must fit an IPv4 packet with
// its IP and UDP headers (65,535 - 20 - 8), or the send fails with "Message too long" and the
// socket stops segmenting.
constexpr size_t kMaxBatchBytes = 65'507;
constexpr uint16_t kMdnsPort = 5353;

bool receives(RTCRtpTransceiverDirection d) {
  return d == RTCRtpTransceiverDirection::SendRecv || d == RTCRtpTransceiverDirection::RecvOnly;
}
bool sends(RTCRtpTransceiverDirection d) {
  return d == RTCRtpTransceiverDirection::SendRecv || d == RTCRtpTransceiverDirection::SendOnly;
}

// Multicast DNS is the group's own address and port: 224.0.0.251:5353 or [ff02::fb]:5353.
bool is_mdns_peer(const SocketAddress& peer) {
  if (peer.port != kMdnsPort)
    return false;
  static const IpAddress v4 = *IpAddress::parse("224.0.0.251");
  static const IpAddress v6 = *IpAddress::parse("ff02::fb");
  return peer.ip == v4 || peer.ip == v6;
}

std::string err_text(const std::error_code& e) {
  return e.message();
}

// One finished read of the read set.
struct UdpRead {
  Bytes buffer;
  SocketAddress local;
  size_t slot = 0;
  std::optional<ReceiveInfo> record;
  std::error_code error;
};

Future<UdpRead> driver_udp_read(std::shared_ptr<AsyncUdpSocket> socket,
                                Bytes buffer,
                                SocketAddress local,
                                size_t slot) {
  UdpRead r{std::move(buffer), local, slot, std::nullopt, {}};
  MutableByteSpan bufs[1] = {MutableByteSpan(r.buffer)};
  ReceiveInfo records[1];
  auto got = co_await socket->poll_recv(bufs, records);
  if (got.ok())
    r.record = records[0];
  else
    r.error = got.error();
  co_return r;
}

struct SocketEntry {
  SocketAddress local;
  std::shared_ptr<AsyncUdpSocket> socket;
};

struct RoomBranch {};
struct TimerBranch {};
struct CommandBranch {
  std::optional<PeerConnectionDriverCommand> command;  // none: the channel closed
};
using SelectOutput = std::variant<std::monostate,
                                  RoomBranch,
                                  TimerBranch,
                                  CommandBranch,
                                  UdpRead,
                                  TcpAcceptResult,
                                  TcpReadResult>;

// The loop's own state.
struct LoopState {
  std::vector<SocketEntry> sockets;
  PendingSet<UdpRead> reads;
  // Shared by the drains of all sockets; sized at the start of the loop, kept over rebinding.
  Bytes drain_buffer;
  size_t live_reads = 0;
  std::optional<SteadyTime> last_immediate;
  // Answers of branches that finished in the same select as the one handled, handled next.
  std::deque<SelectOutput> held;
};

std::vector<SocketEntry> socket_list(const PeerConnectionDriver& d) {
  std::vector<SocketEntry> out;
  for (const auto& [addr, s] : d.udp_sockets)
    out.push_back({addr, s});
  return out;
}

void arm_read(LoopState& loop, size_t slot, Bytes buffer) {
  const auto& e = loop.sockets[slot];
  loop.reads.push(driver_udp_read(e.socket, std::move(buffer), e.local, slot));
}

void driver_arm_udp_reads(LoopState& loop) {
  loop.reads = PendingSet<UdpRead>();
  for (size_t i = 0; i < loop.sockets.size(); ++i)
    arm_read(loop, i, Bytes(gro_recv_buffer_len(loop.sockets[i].socket->gro_segments())));
  loop.live_reads = loop.sockets.size();
}

// The drain buffer's size: the largest per-socket buffer, 2,000 bytes without a socket.
size_t driver_max_recv_buffer_len(const std::vector<SocketEntry>& sockets) {
  size_t len = 2'000;
  for (const auto& e : sockets)
    len = std::max(len, gro_recv_buffer_len(e.socket->gro_segments()));
  return len;
}

// The random source of the select's order: one per thread.
std::minstd_rand& select_random() {
  thread_local std::minstd_rand r{std::random_device{}()};
  return r;
}

// The branches of the select end without throwing when another branch wins: a cancelled
// branch answers std::monostate and takes nothing from its source.
Future<SelectOutput> wait_delivery_room(const Notify* room, std::optional<uint64_t> epoch) {
  // Each wait named first: g++ 12 may destroy a temporary of a co_await expression twice.
  if (!epoch) {
    runtime::detail::WaitQueue never;
    auto wait = never.wait_forever_or_abort();
    (void)co_await std::move(wait);
    co_return std::monostate{};
  }
  auto wait = room->notified_after_or_abort(*epoch);
  const bool notified = co_await std::move(wait);
  if (notified)
    co_return RoomBranch{};
  co_return std::monostate{};
}

// Branch results that must not be lost when another branch answered first: a finished read is
// the only read armed on its socket, and a command or a TCP result is taken from its source.
bool must_keep(const SelectOutput& o) {
  return std::holds_alternative<CommandBranch>(o) || std::holds_alternative<UdpRead>(o) ||
         std::holds_alternative<TcpAcceptResult>(o) || std::holds_alternative<TcpReadResult>(o);
}

// Polls the branches in a fresh random order and answers the first one ready; the others are
// cancelled. A branch that finished before its cancellation reached it already took its result
// from its source, so its answer comes back too, after the first (in the order they finished).
Future<std::vector<SelectOutput>> driver_select(std::vector<Future<SelectOutput>> branches) {
  auto& rng = select_random();
  for (size_t i = branches.size(); i-- > 1;) {
    std::uniform_int_distribution<size_t> pick(0, i);
    std::swap(branches[i], branches[pick(rng)]);
  }
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, std::move(branches[0]), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(branches.size());
  for (auto& b : branches)
    ops.push_back(asio::co_spawn(ex, std::move(b), asio::deferred));
  auto [order, errors, results] =
      co_await asio::experimental::make_parallel_group(std::move(ops))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  const size_t first = order.at(0);
  if (errors[first])
    std::rethrow_exception(errors[first]);
  std::vector<SelectOutput> out;
  out.push_back(std::move(results[first]));
  for (size_t k = 1; k < order.size(); ++k) {
    const size_t i = order[k];
    if (!errors[i] && must_keep(results[i]))
      out.push_back(std::move(results[i]));
  }
  co_return out;
}

Future<void> send_one(PeerConnectionDriver& d, const TaggedDatagram& t) {
  auto r = co_await driver_route_outgoing(d, t);
  if (!r.ok())
    KLOG_ERROR(kDriverLog,
               fmt::format("Failed to write packet to {} from {}: {}", t.peer_addr.to_string(),
                           t.local_addr.to_string(), r.error().message()));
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

// A host candidate of an unspecified address is of no use to the far side.
bool unspecified_host_candidate(const RTCIceCandidateInit& c) {
  std::string_view text = c.candidate;
  if (text.starts_with("candidate:"))
    text.remove_prefix(10);
  if (text.empty())
    return false;
  auto parsed = ice::unmarshal_candidate(text);
  if (!parsed.ok() || parsed.value().candidate_type != ice::CandidateType::Host)
    return false;
  auto ip = IpAddress::parse(parsed.value().address);
  return ip && ip->is_unspecified();
}

Future<void> add_local_candidate(PeerConnectionDriver& d,
                                 const RTCIceCandidateInit& c,
                                 std::string_view failure) {
  if (unspecified_host_candidate(c)) {
    KLOG_DEBUG(kDriverLog,
               fmt::format("Skipping host candidate of an unspecified address {}", c.debug_text()));
    co_return;
  }
  auto core = co_await d.shared->core.lock();
  auto r = (*core)->add_local_candidate(c, d.shared->runtime->runtime_now());
  if (!r.ok())
    KLOG_ERROR(kDriverLog, fmt::format("{}{}", failure, r.error().message()));
}

Result<SocketFd, std::error_code> bind_system_socket(const SocketAddress& addr, int type) {
  sockaddr_storage ss{};
  const unsigned len = addr.to_sockaddr(ss);
  SocketFd fd(::socket(ss.ss_family, type | SOCK_CLOEXEC, 0));
  if (!fd.valid())
    return Err{std::error_code(errno, std::system_category())};
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0)
    return Err{std::error_code(errno, std::system_category())};
  return fd;
}

IoResult<SocketAddress> set_nonblocking_and_name(const SocketFd& fd) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return Err{std::error_code(errno, std::system_category())};
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return Err{std::error_code(errno, std::system_category())};
  auto a = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
  if (!a)
    return Err{std::make_error_code(std::errc::address_family_not_supported)};
  return *a;
}

IoResult<std::shared_ptr<AsyncUdpSocket>> bind_mdns_socket(AsyncRuntime& runtime) {
  SocketFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid())
    return Err{std::error_code(errno, std::system_category())};
  const int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return Err{std::error_code(errno, std::system_category())};
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(kMdnsPort);
  sin.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0)
    return Err{std::error_code(errno, std::system_category())};
  ip_mreq mreq{};
  mreq.imr_multiaddr.s_addr = inet_addr("224.0.0.251");
  mreq.imr_interface.s_addr = htonl(INADDR_ANY);
  if (::setsockopt(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0)
    return Err{std::error_code(errno, std::system_category())};
  return runtime.runtime_bind_udp(std::move(fd));
}

Future<IoResult<std::vector<BindAddr>>> resolve_bind_addrs(AsyncRuntime& runtime,
                                                           const std::vector<std::string>& texts) {
  std::vector<BindAddr> out;
  for (const auto& text : texts) {
    std::vector<SocketAddress> addrs;
    if (auto literal = resolve_literal(text)) {
      addrs.push_back(*literal);
    } else {
      auto r = co_await runtime.runtime_resolve_host(text);
      if (!r.ok())
        co_return Err{r.error()};
      addrs = std::move(r).value();
    }
    for (const auto& a : addrs) {
      if (a.ip.is_unspecified())
        expand_wildcard_bind(out, a, local_interface_addresses());
      else
        push_unique_bind_addr(out, {a, false});
    }
  }
  co_return out;
}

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

void push_unique_bind_addr(std::vector<BindAddr>& out, BindAddr entry) {
  for (const auto& e : out)
    if (e.address == entry.address)
      return;
  out.push_back(std::move(entry));
}

bool usable_interface_address(const IpAddress& ip) {
  if (ip.is_unspecified())
    return false;
  const uint8_t* b = ip.data();
  if (ip.is_v4())
    return b[0] != 127 && !(b[0] == 169 && b[1] == 254);
  static const IpAddress loopback6 = *IpAddress::parse("::1");
  if (ip == loopback6)
    return false;
  return !(b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

void expand_wildcard_bind(std::vector<BindAddr>& out,
                          const SocketAddress& unspecified,
                          const IoResult<std::vector<IpAddress>>& interfaces) {
  if (!interfaces.ok()) {
    KLOG_WARN(kDriverLog, fmt::format("Failed to enumerate local interfaces for {}: {}",
                                      unspecified.to_string(), err_text(interfaces.error())));
    push_unique_bind_addr(out, {unspecified, false});
    return;
  }
  bool any = false;
  for (const auto& ip : interfaces.value()) {
    if (ip.family() != unspecified.ip.family() || !usable_interface_address(ip))
      continue;
    SocketAddress a = unspecified;
    a.ip = ip;
    push_unique_bind_addr(out, {a, true});
    any = true;
  }
  if (!any) {
    KLOG_DEBUG(kDriverLog,
               fmt::format("No usable local interface to expand {} into; binding it as configured",
                           unspecified.to_string()));
    push_unique_bind_addr(out, {unspecified, false});
  }
}

IoResult<std::vector<IpAddress>> local_interface_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0)
    return Err{std::error_code(errno, std::system_category())};
  std::vector<IpAddress> out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr)
      continue;
    if (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6)
      continue;
    if (auto a = SocketAddress::from_sockaddr(i->ifa_addr))
      out.push_back(a->ip);
  }
  ::freeifaddrs(list);
  return out;
}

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

DeadlinePlan driver_plan_deadline(SteadyTime deadline,
                                  SteadyTime now,
                                  std::optional<SteadyTime> last) {
  if (deadline > now)
    return {false, deadline - now, std::nullopt};
  if (!last || now - *last >= kImmediateGap)
    return {true, Duration{0}, now};
  return {false, kImmediateGap - (now - *last), std::nullopt};
}

void driver_mark_closed(PeerConnectionShared& shared) {
  shared.closed.store(true);
  shared.driver_state_event.notify_all();
}

PeerConnectionDriver driver_state_new(DriverInputs& in) {
  PeerConnectionDriver d;
  d.udp_addrs = std::move(in.udp_addrs);
  d.tcp_addrs = std::move(in.tcp_addrs);
  d.mdns_enabled = in.mdns_enabled;
  d.ice_servers = std::move(in.ice_servers);
  d.ice_transport_policy = in.ice_transport_policy;
  d.refresh_interval = in.refresh_interval;
  d.crypto_provider = std::move(in.crypto_provider);
  d.shared = std::move(in.shared);
  return d;
}

Future<Result<void, WebrtcError>> driver_bind_local_sockets(PeerConnectionDriver& d) {
  auto runtime = d.shared->runtime;
  d.udp_sockets.clear();
  d.mdns_socket.reset();
  d.tcp_transport = tcp_transport_new({});
  d.gso_refused.clear();

  if (d.mdns_enabled) {
    auto m = bind_mdns_socket(*runtime);
    if (!m.ok())
      co_return Err{WebrtcError::from_io(m.error())};
    d.mdns_socket = std::move(m).value();
  }

  auto udp = co_await resolve_bind_addrs(*runtime, d.udp_addrs);
  if (!udp.ok())
    co_return Err{WebrtcError::from_io(udp.error())};
  for (const auto& entry : udp.value()) {
    auto fd = bind_system_socket(entry.address, SOCK_DGRAM);
    if (!fd.ok()) {
      if (entry.expanded)
        KLOG_WARN(kDriverLog, fmt::format("Skipping UDP bind on local address {}: {}",
                                          entry.address.to_string(), err_text(fd.error())));
      else
        KLOG_ERROR(kDriverLog, fmt::format("Failed to bind UDP on address {}: {}",
                                           entry.address.to_string(), err_text(fd.error())));
      continue;
    }
    auto local = set_nonblocking_and_name(fd.value());
    if (!local.ok())
      co_return Err{WebrtcError::from_io(local.error())};
    auto socket = runtime->runtime_bind_udp(std::move(fd).value());
    if (!socket.ok())
      co_return Err{WebrtcError::from_io(socket.error())};
    d.udp_sockets.insert_or_assign(local.value(), std::move(socket).value());
  }

  auto tcp = co_await resolve_bind_addrs(*runtime, d.tcp_addrs);
  if (!tcp.ok())
    co_return Err{WebrtcError::from_io(tcp.error())};
  std::map<SocketAddress, std::shared_ptr<AsyncTcpListener>, SocketAddressLess> listeners;
  for (const auto& entry : tcp.value()) {
    auto fd = bind_system_socket(entry.address, SOCK_STREAM);
    if (fd.ok() && ::listen(fd.value().get(), SOMAXCONN) != 0)
      fd = Err{std::error_code(errno, std::system_category())};
    if (!fd.ok()) {
      if (entry.expanded)
        KLOG_WARN(kDriverLog, fmt::format("Skipping TCP bind on local address {}: {}",
                                          entry.address.to_string(), err_text(fd.error())));
      else
        KLOG_ERROR(kDriverLog, fmt::format("Failed to bind TCP on address {}: {}",
                                           entry.address.to_string(), err_text(fd.error())));
      continue;
    }
    auto local = set_nonblocking_and_name(fd.value());
    if (!local.ok())
      co_return Err{WebrtcError::from_io(local.error())};
    auto listener = runtime->runtime_bind_tcp(std::move(fd).value());
    if (!listener.ok())
      co_return Err{WebrtcError::from_io(listener.error())};
    listeners.insert_or_assign(local.value(), std::move(listener).value());
  }

  if (listeners.empty() && d.udp_sockets.empty())
    co_return Err{WebrtcError::general("no udp_sockets or tcp_listeners available")};

  d.tcp_transport = tcp_transport_new(std::move(listeners));
  std::vector<SocketAddress> locals;
  for (const auto& [addr, s] : d.udp_sockets)
    locals.push_back(addr);
  d.stun_gatherer = stun_gatherer_new(locals, d.ice_servers, d.ice_transport_policy, runtime);
  d.turn_relayer = turn_relayer_new(std::move(locals), d.ice_servers, d.ice_transport_policy,
                                    d.refresh_interval, runtime, d.crypto_provider);
  co_return Ok{};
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

Future<Result<void, WebrtcError>> driver_handle_timeout(PeerConnectionDriver& d, SteadyTime now) {
  // A STUN or TURN transaction that timed out is the transport's own business: it is logged and
  // the driver goes on (the transports give up on that server).
  if (auto r = stun_gatherer_handle_timeout(d.stun_gatherer, now); !r.ok())
    KLOG_ERROR(kDriverLog, fmt::format("STUN timeout handling failed: {}", r.error().message()));
  if (auto r = turn_relayer_handle_timeout(d.turn_relayer, now); !r.ok())
    KLOG_ERROR(kDriverLog, fmt::format("TURN timeout handling failed: {}", r.error().message()));
  auto core = co_await d.shared->core.lock();
  co_return (*core)->handle_timeout(now);
}

Future<bool> driver_retry_deliveries(PeerConnectionDriver& d) {
  if (d.pending_deliveries.empty())
    co_return false;
  co_return co_await d.pending_deliveries.retry(*d.shared);
}

Future<bool> driver_handle_command(PeerConnectionDriver& d, PeerConnectionDriverCommand command) {
  auto& shared = *d.shared;
  const auto now = shared.runtime->runtime_now();
  if (auto* c = std::get_if<SenderRtp>(&command)) {
    auto core = co_await shared.core.lock();
    const auto* t = (*core)->transceiver(c->sender_id.index);
    if (t && sends(t->direction) && t->sender) {
      if (auto r = (*core)->sender_send_rtp(c->sender_id, std::move(c->packet), now); !r.ok())
        KLOG_ERROR(kDriverLog, fmt::format("Failed to send RTP: {}", r.error().message()));
    } else {
      KLOG_ERROR(kDriverLog, fmt::format("Failed to send RTP due to unknown sender id {}",
                                         c->sender_id.debug_text()));
    }
  } else if (auto* c = std::get_if<SenderRtcp>(&command)) {
    auto core = co_await shared.core.lock();
    const auto* t = (*core)->transceiver(c->sender_id.index);
    if (t && sends(t->direction) && t->sender) {
      if (auto r = (*core)->sender_send_rtcp(c->sender_id, std::move(c->packets), now); !r.ok())
        KLOG_ERROR(kDriverLog, fmt::format("Failed to send RTCP: {}", r.error().message()));
    } else {
      KLOG_ERROR(kDriverLog, fmt::format("Failed to send RTCP feedback due to unknown sender id {}",
                                         c->sender_id.debug_text()));
    }
  } else if (auto* c = std::get_if<ReceiverRtcp>(&command)) {
    auto core = co_await shared.core.lock();
    const auto* t = (*core)->transceiver(c->receiver_id.index);
    if (t && receives(t->direction) && t->receiver) {
      if (auto r = (*core)->receiver_send_rtcp(c->receiver_id, std::move(c->packets), now); !r.ok())
        KLOG_ERROR(kDriverLog,
                   fmt::format("Failed to send RTCP feedback: {}", r.error().message()));
    } else {
      KLOG_ERROR(kDriverLog,
                 fmt::format("Failed to send RTCP feedback due to unknown receiver id {}",
                             c->receiver_id.debug_text()));
    }
  } else if (auto* c = std::get_if<RemoteIceTcpPassiveCandidate>(&command)) {
    RTCIceTransportPolicy policy;
    {
      auto core = co_await shared.core.lock();
      policy = (*core)->get_configuration().ice_transport_policy;
    }
    // Relay only: a direct TCP connection to the viewer would bypass the relay.
    if (policy != RTCIceTransportPolicy::Relay)
      tcp_transport_connect_passive_candidate(
          c->candidate, shared.runtime,
          tcp_command_sink(ChannelSender<PeerConnectionDriverCommand>(shared.commands)));
  } else if (auto* c = std::get_if<IncomingTcpStream>(&command)) {
    KLOG_TRACE(kDriverLog,
               fmt::format("TCP stream connection established: {}", c->four_tuple.debug_text()));
    tcp_transport_add_stream(d.tcp_transport, c->four_tuple, std::move(c->stream));
  } else if (std::holds_alternative<WriteNotify>(command)) {
    // The pass that follows sends what the core queued.
  } else if (auto* c = std::get_if<UpdateIceConfiguration>(&command)) {
    d.pending_ice_update.emplace(std::move(c->ice_servers), c->ice_transport_policy);
  } else if (std::holds_alternative<IceGathering>(command)) {
    if (d.pending_ice_update) {
      auto update = std::move(*d.pending_ice_update);
      d.pending_ice_update.reset();
      stun_gatherer_reset(d.stun_gatherer, update.first, update.second);
      turn_credentials_rotate(d.turn_relayer, update.first, update.second);
      d.ice_servers = std::move(update.first);
      d.ice_transport_policy = update.second;
    }
    d.end_of_candidates_wanted = true;
    d.stun_gathering_done = false;
    d.turn_gathering_done = false;
    RTCIceTransportPolicy policy;
    {
      auto core = co_await shared.core.lock();
      policy = (*core)->get_configuration().ice_transport_policy;
    }
    if (policy != RTCIceTransportPolicy::Relay) {
      auto candidates = tcp_transport_host_candidates(d.tcp_transport);
      auto core = co_await shared.core.lock();
      for (const auto& c : candidates) {
        KLOG_TRACE(kDriverLog, fmt::format("TCP LocalIceCandidate {}", c.debug_text()));
        if (auto r = (*core)->add_local_candidate(c, now); !r.ok())
          KLOG_ERROR(kDriverLog,
                     fmt::format("Failed to add TCP local candidate: {}", r.error().message()));
      }
    }
    if (d.stun_gatherer.state != StunGatherState::Gathering) {
      if (auto r = co_await stun_gatherer_gather(d.stun_gatherer); !r.ok())
        KLOG_ERROR(kDriverLog,
                   fmt::format("Failed to gather ice gathering: {}", r.error().message()));
    }
    if (d.turn_relayer.state != TurnGatherState::Gathering) {
      if (auto r = co_await turn_relayer_gather(d.turn_relayer); !r.ok())
        KLOG_ERROR(kDriverLog,
                   fmt::format("Failed to gather relay candidates: {}", r.error().message()));
    }
  } else if (std::holds_alternative<Close>(command)) {
    // The core's last datagrams first: over a relayed pair they need the allocations.
    co_await driver_flush_transmits(d);
    if (auto r = turn_relayer_close_all(d.turn_relayer); !r.ok())
      KLOG_ERROR(kDriverLog, fmt::format("Failed to close turn_relayer: {}", r.error().message()));
    co_return true;
  }
  co_return false;
}

Future<void> driver_end_of_candidates(PeerConnectionDriver& d) {
  if (!d.end_of_candidates_wanted || !d.stun_gathering_done || !d.turn_gathering_done)
    co_return;
  d.end_of_candidates_wanted = false;
  auto core = co_await d.shared->core.lock();
  auto r = (*core)->add_local_candidate(RTCIceCandidateInit::end_of_candidates(),
                                        d.shared->runtime->runtime_now());
  if (!r.ok())
    KLOG_ERROR(kDriverLog, fmt::format("Failed to add end_of_candidates: {}", r.error().message()));
}

Future<void> driver_add_gathered_candidates(PeerConnectionDriver& d) {
  while (auto e = stun_gatherer_poll_event(d.stun_gatherer)) {
    if (auto* c = std::get_if<LocalCandidate>(&*e)) {
      KLOG_TRACE(kDriverLog, fmt::format("LocalIceCandidate {}", c->candidate.debug_text()));
      co_await add_local_candidate(d, c->candidate, "Failed to add local candidate: ");
    } else {
      d.stun_gathering_done = true;
      co_await driver_end_of_candidates(d);
    }
  }
  while (auto e = turn_relayer_handle_event(d.turn_relayer)) {
    if (auto* c = std::get_if<LocalCandidate>(&*e)) {
      KLOG_TRACE(kDriverLog, fmt::format("LocalRelayCandidate {}", c->candidate.debug_text()));
      co_await add_local_candidate(d, c->candidate, "Failed to add relay local candidate: ");
    } else {
      d.turn_gathering_done = true;
      co_await driver_end_of_candidates(d);
    }
  }
  std::vector<CoreEvent> events;
  {
    auto core = co_await d.shared->core.lock();
    while (auto e = (*core)->poll_event())
      events.push_back(std::move(*e));
  }
  for (auto& e : events)
    co_await driver_handle_peer_events(d, std::move(e));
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
        if (!r.ok())
          KLOG_ERROR(kDriverLog, fmt::format("Failed to write packet to {} from {}: {}",
                                             list[k].peer_addr.to_string(),
                                             list[k].local_addr.to_string(), err_text(r.error())));
      }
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
      KLOG_ERROR(kDriverLog,
                 fmt::format("Failed to write packet to {} from {}: {}", t->peer_addr.to_string(),
                             t->local_addr.to_string(), r.error().message()));
      stun_gatherer_close_client(d.stun_gatherer, FourTuple{t->local_addr, t->peer_addr});
    }
  }
  auto flush_turn = [&d]() -> Future<void> {
    while (auto t = turn_relayer_collect_transmits(d.turn_relayer)) {
      auto r = co_await driver_route_outgoing(d, *t);
      if (!r.ok()) {
        KLOG_ERROR(kDriverLog,
                   fmt::format("Failed to write packet to {} from {}: {}", t->peer_addr.to_string(),
                               t->local_addr.to_string(), r.error().message()));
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

Future<void> driver_handle_peer_events(PeerConnectionDriver& d, CoreEvent event) {
  auto& shared = *d.shared;
  auto& handler = *shared.handler;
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
    case 7: {
      const auto e = std::get<7>(event);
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
            co_await handler.on_data_channel(
                data_channel_handle_new(d.shared, std::move(rx), e.id));
        }
      }
      co_await driver_data_channel_events(shared, d.pending_deliveries, e.id,
                                          DataChannelEvent::of_core_event(e.kind));
      co_return;
    }
    default:
      break;
  }
  auto track_event = std::get<8>(std::move(event));
  const std::string t = track_event_track_id(track_event);
  std::shared_ptr<RemoteTrack> made;
  const auto* opened = std::get_if<TrackOpened>(&track_event);
  if (opened) {
    const auto& init = opened->init;
    std::optional<TrackDescription> description;
    {
      auto core = co_await shared.core.lock();
      const auto* tr = (*core)->transceiver(init.receiver_id.index);
      if (tr && receives(tr->direction) && tr->receiver) {
        const auto& rt = tr->receiver->track;
        description = track_description_new(rt.stream_id, rt.track_id, rt.label, rt.kind, {});
      }
    }
    bool present = false;
    if (description) {
      auto tracks = co_await shared.remote_tracks.lock();
      present = tracks->count(t) != 0;
    }
    if (description && !present) {
      auto [tx, rx] = channel<RTCTrackEvent>(kQueueCapacity);
      std::shared_ptr<RemoteTrack> track = track_remote_new(
          std::move(*description), init.receiver_id,
          ChannelSender<PeerConnectionDriverCommand>(shared.commands), std::move(rx));
      {
        auto map = co_await shared.transceivers.lock();
        auto it = map->find(init.receiver_id.index);
        if (it == map->end())
          it = map->emplace(init.receiver_id.index, std::make_shared<RtpTransceiverHandle>(
                                                        d.shared, init.receiver_id.index))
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
      made = std::move(track);
    }
  }

  std::optional<ChannelSender<RTCTrackEvent>> sender;
  std::shared_ptr<RemoteTrack> track;
  {
    auto tracks = co_await shared.remote_tracks.lock();
    if (auto it = tracks->find(t); it != tracks->end()) {
      sender.emplace(it->second.events);
      track = it->second.track;
    }
  }
  if (!sender) {
    KLOG_ERROR(kDriverLog, fmt::format("Failed to get track_remote: {} for RTCTrackEvent", t));
  } else {
    RTCTrackEvent pushed;
    if (opened) {
      const auto& init = opened->init;
      std::vector<TrackCoding> codings;
      {
        auto core = co_await shared.core.lock();
        const auto* tr = (*core)->transceiver(init.receiver_id.index);
        if (tr && receives(tr->direction) && tr->receiver)
          for (const auto& c : tr->receiver->track.codings)
            if (c.ssrc && *c.ssrc == init.ssrc)
              codings.push_back(c);
      }
      auto ssrcs = co_await track->ssrcs();
      for (auto& c : codings) {
        if (std::find(ssrcs.begin(), ssrcs.end(), *c.ssrc) != ssrcs.end())
          continue;
        ssrcs.push_back(*c.ssrc);
        co_await track->add_coding(std::move(c));
      }
      pushed = track_event::OnOpen{init};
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
  sender.reset();
  track.reset();
  if (made)
    co_await handler.on_track(std::move(made));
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

namespace {

// The inbound block of one pass: relayed datagrams into the core, then the core's received
// messages to their readers.
Future<Result<void, WebrtcError>> driver_inbound_block(PeerConnectionDriver& d) {
  std::vector<TaggedDatagram> relayed;
  while (auto t = turn_relayer_next_inbound(d.turn_relayer))
    relayed.push_back(std::move(*t));
  if (!relayed.empty()) {
    auto core = co_await d.shared->core.lock();
    for (const auto& t : relayed) {
      // One relayed datagram the core refuses is that datagram's fault, not the connection's.
      if (auto r = (*core)->handle_datagram(t); !r.ok())
        KLOG_ERROR(kDriverLog, fmt::format("handle_read error: {}", r.error().message()));
    }
  }
  std::vector<ReceivedMessage> messages;
  {
    auto core = co_await d.shared->core.lock();
    while (auto m = (*core)->poll_received())
      messages.push_back(std::move(*m));
  }
  for (auto& m : messages)
    co_await driver_route_rtp_rtcp(d, std::move(m));
  if (co_await driver_retry_deliveries(d) || d.pending_deliveries.holding_back())
    co_return Ok{};
  messages.clear();
  {
    auto core = co_await d.shared->core.lock();
    while (auto m = (*core)->poll_received_data())
      messages.push_back(std::move(*m));
  }
  for (auto& m : messages)
    co_await driver_route_rtp_rtcp(d, std::move(m));
  co_return Ok{};
}

void start_loop_sockets(PeerConnectionDriver& d, LoopState& loop) {
  loop.sockets = socket_list(d);
  driver_arm_udp_reads(loop);
}

// A finished UDP read; an error answer ends the loop.
Future<Result<void, WebrtcError>> driver_udp_read_done(PeerConnectionDriver& d,
                                                       LoopState& loop,
                                                       UdpRead read) {
  if (read.slot >= loop.sockets.size())
    co_return Ok{};
  if (!read.record) {
    if (is_transient_io_error(read.error)) {
      KLOG_TRACE(kDriverLog, fmt::format("Transient socket recv error on {}: {}",
                                         read.local.to_string(), err_text(read.error)));
      arm_read(loop, read.slot, std::move(read.buffer));
      co_return Ok{};
    }
    KLOG_ERROR(kDriverLog, fmt::format("Socket recv error on {}: {}", read.local.to_string(),
                                       err_text(read.error)));
    d.udp_sockets.erase(read.local);
    if (loop.live_reads > 0)
      --loop.live_reads;
    if (loop.live_reads == 0 && d.tcp_transport.tcp_listeners.empty())
      co_return Err{WebrtcError::from_io(read.error)};
    co_return Ok{};
  }
  const auto rec = *read.record;
  KLOG_TRACE(kDriverLog, fmt::format("Received {} bytes from {} to {}", rec.length,
                                     rec.source.to_string(), read.local.to_string()));
  co_await driver_handle_udp_receive(d, read.local, rec.source, read.buffer, rec.length,
                                     rec.stride);
  auto socket = loop.sockets[read.slot].socket;
  arm_read(loop, read.slot, std::move(read.buffer));
  co_await driver_drain_udp(d, read.local, *socket, loop.drain_buffer);
  co_return Ok{};
}

Future<Result<void, WebrtcError>> driver_rebind(PeerConnectionDriver& d, LoopState& loop) {
  loop.reads = PendingSet<UdpRead>();
  std::erase_if(loop.held, [](const SelectOutput& o) { return std::holds_alternative<UdpRead>(o); });
  loop.sockets.clear();
  auto r = co_await driver_bind_local_sockets(d);
  if (!r.ok()) {
    KLOG_ERROR(kDriverLog,
               fmt::format("Failed to rebind transports for ICE restart: {}", r.error().message()));
    co_return r;
  }
  start_loop_sockets(d, loop);
  std::vector<std::string> addrs;
  for (const auto& e : loop.sockets)
    addrs.push_back(e.local.to_string());
  KLOG_DEBUG(kDriverLog, fmt::format("ICE restart rebound transports; local addrs now {}",
                                     quoted_list_text(addrs)));
  co_return Ok{};
}

SelectOutput command_output(
    std::variant<PeerConnectionDriverCommand, ChannelEmpty, ChannelClosed> r) {
  if (auto* c = std::get_if<PeerConnectionDriverCommand>(&r))
    return CommandBranch{std::move(*c)};
  if (std::holds_alternative<ChannelClosed>(r))
    return CommandBranch{std::nullopt};
  return std::monostate{};
}

template <class R>
SelectOutput pending_output(std::optional<R> r) {
  if (r)
    return std::move(*r);
  return std::monostate{};
}

// A pending set's wait in the select. A function template rather than a lambda per set: g++ 12
// frees the heap parts of a result that initializes an aggregate straight from a co_await, so the
// wait is named first.
template <class R>
Future<SelectOutput> pending_branch(PendingSet<R>& set) {
  auto next = set.next_or_abort();
  auto r = co_await std::move(next);
  co_return pending_output(std::move(r));
}

// The select's first look: the present branches in a fresh random order, each asked without
// waiting; the first one ready answers. std::monostate when none is, and only then does the
// loop park on all of them, so a busy connection goes round without waits to cancel.
SelectOutput driver_poll_branches(PeerConnectionDriver& d,
                                  LoopState& loop,
                                  DriverCommandRecv<PeerConnectionDriverCommand>& command_slot,
                                  std::optional<uint64_t> room,
                                  SteadyTime wake_at) {
  enum Branch : uint8_t { Room, Timer, Command, Udp, TcpAccept, TcpRead };
  std::array<Branch, 6> order{Room, Timer, Command, Udp, TcpAccept, TcpRead};
  auto& rng = select_random();
  for (size_t i = order.size(); i-- > 1;) {
    std::uniform_int_distribution<size_t> pick(0, i);
    std::swap(order[i], order[pick(rng)]);
  }
  auto& shared = *d.shared;
  for (Branch b : order) {
    switch (b) {
      case Room:
        if (room && shared.delivery_room_event.epoch() != *room)
          return RoomBranch{};
        break;
      case Timer:
        if (shared.runtime->runtime_now() >= wake_at)
          return TimerBranch{};
        break;
      case Command:
        if (auto out = command_output(command_slot.try_next());
            !std::holds_alternative<std::monostate>(out))
          return out;
        break;
      case Udp:
        if (!loop.sockets.empty())
          if (auto r = loop.reads.try_next())
            return std::move(*r);
        break;
      case TcpAccept:
        if (!d.tcp_transport.tcp_listeners.empty())
          if (auto r = d.tcp_transport.accepts.try_next())
            return std::move(*r);
        break;
      case TcpRead:
        if (!d.tcp_transport.streams.empty())
          if (auto r = d.tcp_transport.reads.try_next())
            return std::move(*r);
        break;
    }
  }
  return std::monostate{};
}

// The select's waits, built outside the loop's coroutine: g++ 12 may destroy a temporary of a
// coroutine twice.
std::vector<Future<SelectOutput>> driver_select_branches(
    PeerConnectionDriver& d,
    LoopState& loop,
    DriverCommandRecv<PeerConnectionDriverCommand>& command_slot,
    std::optional<uint64_t> room,
    Duration sleep_for) {
  auto& shared = *d.shared;
  std::vector<Future<SelectOutput>> branches;
  branches.push_back(wait_delivery_room(&shared.delivery_room_event, room));
  branches.push_back([](Future<void> sleep) -> Future<SelectOutput> {
    co_await std::move(sleep);
    co_return TimerBranch{};
  }(shared.runtime->runtime_sleep(sleep_for)));
  branches.push_back(
      [](DriverCommandRecv<PeerConnectionDriverCommand>& slot) -> Future<SelectOutput> {
        // Named first: g++ 12 frees the heap parts of a command that initializes an aggregate
        // straight from a co_await, leaving the copy it hands on dangling.
        auto next = slot.next_or_abort();
        auto r = co_await std::move(next);
        co_return command_output(std::move(r));
      }(command_slot));
  if (!loop.sockets.empty())
    branches.push_back(pending_branch(loop.reads));
  if (!d.tcp_transport.tcp_listeners.empty())
    branches.push_back(pending_branch(d.tcp_transport.accepts));
  if (!d.tcp_transport.streams.empty())
    branches.push_back(pending_branch(d.tcp_transport.reads));

  return branches;
}

Future<Result<void, WebrtcError>> driver_event_loop(
    PeerConnectionDriver& d,
    ChannelReceiver<PeerConnectionDriverCommand> commands,
    ChannelSender<DriverReady> ready) {
  auto& shared = *d.shared;
  auto bound = co_await driver_bind_local_sockets(d);
  if (!bound.ok()) {
    (void)ready.try_send(DriverReady{Err{bound.error()}});
    co_return bound;
  }
  (void)ready.try_send(DriverReady{Ok{}});
  LoopState loop;
  start_loop_sockets(d, loop);
  loop.drain_buffer = Bytes(driver_max_recv_buffer_len(loop.sockets));
  DriverCommandRecv<PeerConnectionDriverCommand> command_slot;
  bool commands_closed = false;

  for (;;) {
    if (shared.closed.load()) {
      // What the core queued on closing (close_notify, the SCTP shutdown) leaves first: over a
      // relayed pair it needs the allocation that closing the relayer deletes.
      co_await driver_flush_transmits(d);
      if (auto r = turn_relayer_close_all(d.turn_relayer); !r.ok())
        KLOG_ERROR(kDriverLog,
                   fmt::format("Failed to close turn_relayer: {}", r.error().message()));
      co_return Ok{};
    }
    shared.write_pending.store(false);
    co_await driver_flush_transmits(d);
    co_await driver_add_gathered_candidates(d);
    if (auto r = co_await driver_inbound_block(d); !r.ok())
      co_return r;
    co_await driver_add_gathered_candidates(d);
    co_await driver_flush_transmits(d);
    if (shared.notify_limit != kNoSendLimit)
      shared.driver_state_event.notify_all();

    std::optional<SteadyTime> deadline;
    {
      auto core = co_await shared.core.lock();
      deadline = (*core)->poll_timeout();
    }
    for (auto t :
         {stun_gatherer_next_timeout(d.stun_gatherer), turn_relayer_next_timeout(d.turn_relayer)})
      if (t && (!deadline || *t < *deadline))
        deadline = t;
    const SteadyTime now = shared.runtime->runtime_now();
    const auto plan =
        driver_plan_deadline(deadline.value_or(now + kNothingDue), now, loop.last_immediate);
    loop.last_immediate = plan.last;
    if (plan.run_now) {
      if (auto r = co_await driver_handle_timeout(d, now); !r.ok())
        co_return r;
      continue;
    }

    // The room listener counts from here: a reader that makes room after this retry and before
    // the select still wakes the loop.
    std::optional<uint64_t> room;
    if (!d.pending_deliveries.empty()) {
      const uint64_t epoch = shared.delivery_room_event.epoch();
      if (co_await driver_retry_deliveries(d))
        room = epoch;
    }

    SelectOutput ready_branch;
    if (!loop.held.empty()) {
      ready_branch = std::move(loop.held.front());
      loop.held.pop_front();
    } else {
      if (!commands_closed && command_slot.is_empty())
        command_slot.set(commands);
      const SteadyTime wake_at = now + plan.sleep;
      ready_branch = driver_poll_branches(d, loop, command_slot, room, wake_at);
    }
    if (std::holds_alternative<std::monostate>(ready_branch)) {
      // Nothing was ready: wait for the first branch that becomes so.
      auto branches = driver_select_branches(d, loop, command_slot, room, plan.sleep);
      auto answers = co_await driver_select(std::move(branches));
      ready_branch = std::move(answers.front());
      for (size_t i = 1; i < answers.size(); ++i)
        loop.held.push_back(std::move(answers[i]));
    }
    if (std::holds_alternative<TimerBranch>(ready_branch)) {
      if (auto r = co_await driver_handle_timeout(d, shared.runtime->runtime_now()); !r.ok())
        co_return r;
    } else if (auto* c = std::get_if<CommandBranch>(&ready_branch)) {
      if (!c->command) {
        commands_closed = true;
        continue;
      }
      if (std::holds_alternative<IceGathering>(*c->command) &&
          shared.rebind_requested.exchange(false)) {
        if (auto r = co_await driver_rebind(d, loop); !r.ok())
          co_return r;
      }
      if (co_await driver_handle_command(d, std::move(*c->command))) {
        KLOG_TRACE(kDriverLog, "Driver event channel closed, exiting event loop");
        co_return Ok{};
      }
    } else if (auto* u = std::get_if<UdpRead>(&ready_branch)) {
      if (auto r = co_await driver_udp_read_done(d, loop, std::move(*u)); !r.ok())
        co_return r;
    } else if (auto* a = std::get_if<TcpAcceptResult>(&ready_branch)) {
      (void)tcp_transport_handle_accept(d.tcp_transport, std::move(*a));
    } else if (auto* t = std::get_if<TcpReadResult>(&ready_branch)) {
      for (auto& datagram : tcp_transport_handle_read(d.tcp_transport, std::move(*t),
                                                      shared.runtime->runtime_now())) {
        if (auto r = co_await driver_handle_inbound(d, std::move(datagram)); !r.ok())
          KLOG_ERROR(kDriverLog, fmt::format("handle_read error on TCP: {}", r.error().message()));
      }
    }
  }
}

}  // namespace

Task peer_connection_driver_task(DriverInputs inputs) {
  auto commands = std::move(*inputs.commands);
  auto ready = std::move(*inputs.ready);
  inputs.commands.reset();
  inputs.ready.reset();
  PeerConnectionDriver d = driver_state_new(inputs);
  auto shared = d.shared;
  auto ended = co_await driver_event_loop(d, std::move(commands), std::move(ready));
  if (!ended.ok())
    KLOG_ERROR(kPeerConnectionLog, fmt::format("I/O error: {}", ended.error().message()));
  // What closing queued (the TURN deallocations, the core's close_notify and SCTP shutdown)
  // leaves before the sockets go.
  co_await driver_flush_transmits(d);
  driver_mark_closed(*shared);
  co_await peer_connection_shared_release(*shared);
}

}  // namespace kestrovan::webrtc
