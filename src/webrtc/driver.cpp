// The driver's state and its sockets: binding the local addresses, the gathered candidates, and the
// commands of the peer connection. The event loop, the peer events, the sends and the drain of
// received datagrams are in driver_*.cpp beside it.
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
  d.send_failures.flush();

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

}  // namespace kestrovan::webrtc
