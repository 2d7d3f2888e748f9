#include "webrtc/transport/stun_gatherer.h"

#include <fmt/format.h>

#include <random>

#include "base/log.h"
#include "ice/candidate.h"
#include "rtc/stun_attributes.h"
#include "rtc/stun_crypto.h"

namespace kestrovan::webrtc {
namespace {

constexpr std::string_view kLog = kStunGathererLog;
constexpr std::string_view kStunScheme = "stun:";
// RFC 8489 section 9: the default port of STUN over UDP.
constexpr std::string_view kDefaultStunPort = ":3478";

size_t random_seed() {
  std::random_device rd;
  return (static_cast<size_t>(rd()) << 32) ^ rd();
}

// The completion check: no client left and not yet complete, so gathering has ended.
void complete_if_done(StunGatherer& g) {
  if (g.clients.empty() && g.state != StunGatherState::Complete) {
    g.state = StunGatherState::Complete;
    g.events.emplace_back(EndOfCandidates{});
  }
}

Result<void, WebrtcError> queue_host_candidates(StunGatherer& g) {
  for (const auto& local : g.local_addrs) {
    ice::CandidateHostConfig config;
    config.base.network = "udp";
    config.base.address = local.ip.to_string();
    config.base.port = local.port;
    config.base.component = 1;
    auto candidate = ice::new_candidate_host(std::move(config));
    if (!candidate)
      return Err{WebrtcError::general(candidate.error().message())};
    auto init = candidate_to_init(*candidate);
    if (!init)
      return Err{WebrtcError::general(init.error())};
    g.events.emplace_back(LocalCandidate{std::move(init).value()});
  }
  return Ok{};
}

// One Binding request from `local` to the server of `server_text`; an error text on failure.
Future<Result<void, std::string>> send_binding_request(StunGatherer& g,
                                                       std::string server_text,
                                                       SocketAddress local) {
  KLOG_DEBUG(kLog, fmt::format("Resolving STUN server: {}", server_text));
  auto resolved = co_await g.runtime->runtime_resolve_host(server_text);
  if (!resolved)
    co_return Err{resolved.error().message()};
  std::optional<SocketAddress> server;
  for (const auto& a : *resolved) {
    if (a.ip.family() == local.ip.family()) {
      server = a;
      break;
    }
  }
  if (!server)
    co_return Err{
        fmt::format("Failed to resolve STUN server hostname to {} address (local_addr is {})",
                    local.ip.is_v4() ? "IPv4" : "IPv6", local.to_string())};
  KLOG_DEBUG(kLog, fmt::format("Resolved STUN server {} to {}", server_text, server->to_string()));
  KLOG_DEBUG(kLog, fmt::format("STUN client bound to {}", local.to_string()));
  SteadyTime now = g.runtime->runtime_now();
  auto client = std::make_unique<rtc::StunClient>(kStunGathererSettings, local, *server, now);
  auto id = rtc::TransactionId::random(*rtc::openssl_crypto_provider());
  if (!id)
    co_return Err{id.error()};
  rtc::StunMessage request(rtc::kMethodBinding, rtc::StunClass::Request, *id);
  if (auto sent = client->send(request, now); !sent)
    co_return Err{sent.error().message()};
  g.clients[FourTuple{local, *server}] = std::move(client);
  co_return Ok{};
}

}  // namespace

StunGatherer stun_gatherer_new(std::vector<SocketAddress> local_addrs,
                               std::vector<RTCIceServer> ice_servers,
                               RTCIceTransportPolicy policy,
                               std::shared_ptr<AsyncRuntime> runtime) {
  StunGatherer g;
  g.local_addrs = std::move(local_addrs);
  g.ice_servers = std::move(ice_servers);
  g.runtime = std::move(runtime);
  g.clients = decltype(g.clients)(0, FourTupleHash{random_seed()});
  g.ice_transport_policy = policy;
  return g;
}

void stun_gatherer_reset(StunGatherer& g,
                         std::vector<RTCIceServer> ice_servers,
                         RTCIceTransportPolicy policy) {
  for (auto& [key, client] : g.clients)
    client->close();
  g.clients.clear();
  g.transmits.clear();
  g.events.clear();
  g.ice_servers = std::move(ice_servers);
  g.ice_transport_policy = policy;
  g.state = StunGatherState::Idle;
}

Future<Result<void, WebrtcError>> stun_gatherer_gather(StunGatherer& g) {
  g.state = StunGatherState::Gathering;
  if (g.ice_transport_policy != RTCIceTransportPolicy::Relay) {
    if (auto hosts = queue_host_candidates(g); !hosts)
      co_return hosts;
    // Copies: the list may be replaced by a reset while a resolution is awaited.
    std::vector<RTCIceServer> servers = g.ice_servers;
    std::vector<SocketAddress> locals = g.local_addrs;
    for (const auto& server : servers) {
      for (const auto& url : server.urls) {
        // Only plain "stun:" URLs; "stuns:", "turn:" and the rest are not ours.
        if (url.size() < 5 || !url.starts_with(kStunScheme))
          continue;
        std::string server_text = url.substr(kStunScheme.size());
        if (server_text.find(':') == std::string::npos)
          server_text += kDefaultStunPort;
        for (const auto& local : locals) {
          auto r = co_await send_binding_request(g, server_text, local);
          if (!r)
            KLOG_ERROR(kLog, fmt::format("Failed to gather stun client: {}", r.error()));
        }
      }
    }
  }
  complete_if_done(g);
  co_return Ok{};
}

std::optional<StunGathererEvent> stun_gatherer_poll_event(StunGatherer& g) {
  std::vector<FourTuple> retired;
  for (auto& [key, client] : g.clients) {
    bool done = false;
    while (auto e = client->poll_event()) {
      if (e->failure) {
        // A transaction that failed (no answer after the last attempt) ends this pair's part of
        // the gathering: the client is retired below, so a silent server cannot hold the
        // gathering open for ever.
        KLOG_ERROR(kLog, fmt::format("STUN error: {}", rtc::stun_client_failure_text(*e->failure)));
        done = true;
        continue;
      }
      if (!e->answer)
        continue;
      auto mapped = rtc::read_xor_address(*e->answer, rtc::kAttrXorMappedAddress);
      if (!mapped) {
        KLOG_ERROR(kLog,
                   fmt::format("Failed to get xor mapped message: {}", mapped.error().message()));
        continue;
      }
      ice::CandidateServerReflexiveConfig config;
      config.base.network = "udp";
      config.base.address = mapped->ip.to_string();
      config.base.port = mapped->port;
      config.base.component = 1;
      config.rel_addr = client->local().ip.to_string();
      config.rel_port = client->local().port;
      auto candidate = ice::new_candidate_server_reflexive(std::move(config));
      if (!candidate) {
        KLOG_ERROR(kLog, fmt::format("Failed to new_candidate_server_reflexive: {}",
                                     candidate.error().message()));
        continue;
      }
      auto init = candidate_to_init(*candidate);
      if (!init) {
        KLOG_ERROR(kLog, fmt::format("Failed to RTCIceCandidate to json: {}", init.error()));
        continue;
      }
      g.events.emplace_back(LocalCandidate{std::move(init).value()});
      done = true;
    }
    if (done)
      retired.push_back(key);
  }
  for (const auto& key : retired) {
    auto it = g.clients.find(key);
    it->second->close();
    g.clients.erase(it);
    complete_if_done(g);
  }
  if (g.events.empty())
    return std::nullopt;
  auto e = std::move(g.events.front());
  g.events.pop_front();
  return e;
}

std::optional<TaggedDatagram> stun_gatherer_collect_transmits(StunGatherer& g) {
  for (auto& [key, client] : g.clients) {
    while (auto t = client->poll_transmit()) {
      TaggedDatagram d;
      d.now = g.runtime->runtime_now();
      d.local_addr = t->local;
      d.peer_addr = t->peer;
      d.protocol = TransportProtocol::Udp;
      d.payload = std::move(t->payload);
      g.transmits.push_back(std::move(d));
    }
  }
  if (g.transmits.empty())
    return std::nullopt;
  auto d = std::move(g.transmits.front());
  g.transmits.pop_front();
  return d;
}

bool stun_gatherer_accepts(const StunGatherer& g, const TaggedDatagram& datagram) {
  return g.clients.contains(FourTuple{datagram.local_addr, datagram.peer_addr});
}

Result<void, WebrtcError> stun_gatherer_handle_datagram(StunGatherer& g,
                                                        const TaggedDatagram& datagram) {
  auto it = g.clients.find(FourTuple{datagram.local_addr, datagram.peer_addr});
  if (it == g.clients.end())
    return Ok{};
  auto r = it->second->handle_read(datagram.payload, datagram.peer_addr, datagram.now);
  if (!r)
    return Err{WebrtcError::general(r.error().message())};
  return Ok{};
}

void stun_gatherer_close_client(StunGatherer& g, const FourTuple& key) {
  auto it = g.clients.find(key);
  if (it == g.clients.end())
    return;
  it->second->close();
  g.clients.erase(it);
  complete_if_done(g);
}

std::optional<SteadyTime> stun_gatherer_next_timeout(const StunGatherer& g) {
  std::optional<SteadyTime> next;
  for (const auto& [key, client] : g.clients)
    if (auto t = client->next_timeout(); t && (!next || *t < *next))
      next = t;
  return next;
}

Result<void, WebrtcError> stun_gatherer_handle_timeout(StunGatherer& g, SteadyTime now) {
  for (auto& [key, client] : g.clients)
    client->handle_timeout(now);
  return Ok{};
}

}  // namespace kestrovan::webrtc
