#include "webrtc/transport/turn_relayer.h"

#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "base/log.h"
#include "ice/candidate.h"
#include "rtc/stun_message.h"

namespace kestrovan::webrtc {
namespace {

constexpr std::string_view kLog = kTurnRelayerLog;
// RFC 5389 section 6.
constexpr uint32_t kMagicCookie = 0x2112A442;
// ChannelData channel numbers (RFC 8656 section 12).
constexpr uint16_t kFirstChannel = 0x4000;
constexpr uint16_t kLastChannel = 0x7FFF;

size_t random_seed() {
  std::random_device rd;
  return (static_cast<size_t>(rd()) << 32) ^ rd();
}

TurnClientEntry* find_entry(TurnRelayer& r, const FourTuple& key) {
  for (auto& [k, entry] : r.clients)
    if (k == key)
      return &entry;
  return nullptr;
}

bool every_entry_finished(const TurnRelayer& r) {
  return std::all_of(r.clients.begin(), r.clients.end(),
                     [](const auto& c) { return c.second.finished; });
}

// The completion check: gathering has ended once every allocation attempt has.
void complete_if_finished(TurnRelayer& r) {
  if (r.state == TurnGatherState::Gathering && every_entry_finished(r)) {
    r.state = TurnGatherState::Complete;
    r.events.emplace_back(EndOfCandidates{});
  }
}

bool is_no_permission(const rtc::TurnError& e) {
  return e.kind == rtc::TurnErrorKind::NoPermission;
}

WebrtcError general(const rtc::TurnError& e) {
  return WebrtcError::general(e.text);
}

// "host:port" for the resolver, an IPv6 literal in brackets.
std::string host_port_text(const ice::IceUrl& url) {
  if (url.host.find(':') != std::string::npos)
    return fmt::format("[{}]:{}", url.host, url.port);
  return fmt::format("{}:{}", url.host, url.port);
}

Result<RTCIceCandidateInit, std::string> relay_candidate_build(const SocketAddress& relayed,
                                                               const SocketAddress& local,
                                                               const std::string& url) {
  ice::CandidateRelayConfig config;
  config.base.network = "udp";
  config.base.address = relayed.ip.to_string();
  config.base.port = relayed.port;
  config.base.component = 1;
  config.rel_addr = local.ip.to_string();
  config.rel_port = local.port;
  config.url = url;
  auto candidate = ice::new_candidate_relay(std::move(config));
  if (!candidate)
    return Err{candidate.error().message()};
  auto init = candidate_to_init(*candidate);
  if (!init)
    return Err{init.error()};
  init->url = url;
  return std::move(init).value();
}

// Creates the client of `key` and sends its Allocate; an error text when either fails.
Result<void, std::string> start_allocation(TurnRelayer& r,
                                           const FourTuple& key,
                                           const ice::IceUrl& url,
                                           const std::string& url_text) {
  rtc::TurnClientConfig config;
  config.server = key.peer_addr;
  config.local = key.local_addr;
  config.username = url.username;
  config.password = url.password;
  config.refresh_interval = r.refresh_interval;
  config.crypto = r.crypto_provider;
  auto client = rtc::TurnClient::create(std::move(config));
  if (!client)
    return Err{client.error().text};
  auto tx = (*client)->allocate(r.runtime->runtime_now());
  if (!tx)
    return Err{tx.error().text};
  KLOG_DEBUG(kLog, fmt::format("TURN allocation started from {} to {} via {}",
                               key.local_addr.to_string(), key.peer_addr.to_string(), url_text));
  r.clients.emplace_back(key, TurnClientEntry{std::move(client).value(), url_text, key.local_addr,
                                              *tx, std::nullopt, false});
  return Ok{};
}

// Drops the client; with `deallocate` its allocation is ended first, the Refresh queued in
// transmits for the driver to send.
void remove_client(TurnRelayer& r, const FourTuple& key, bool deallocate) {
  auto it = std::find_if(r.clients.begin(), r.clients.end(),
                         [&](const auto& c) { return c.first == key; });
  if (it == r.clients.end())
    return;
  TurnClientEntry entry = std::move(it->second);
  r.clients.erase(it);
  if (entry.relayed_addr) {
    const SocketAddress relayed = *entry.relayed_addr;
    r.relay_addrs.erase(relayed);
    std::erase_if(r.buffered, [&](const auto& b) { return b.first.local_addr == relayed; });
    std::erase_if(r.permission_pending,
                  [&](const auto& p) { return p.first.local_addr == relayed; });
    std::erase_if(r.permission_requests,
                  [&](const auto& p) { return p.second.local_addr == relayed; });
    // What the client had not yet handed over goes with it; only the deallocation leaves.
    while (entry.client->poll_transmit()) {
    }
    if (deallocate && entry.client->deallocate(r.runtime->runtime_now())) {
      while (auto t = entry.client->poll_transmit())
        r.transmits.push_back(TaggedDatagram{r.runtime->runtime_now(), t->local, t->peer,
                                             TransportProtocol::Udp, std::nullopt,
                                             std::move(t->payload)});
    }
  }
  entry.client->close();
}

// Sends the datagrams held for `pair`, in order. Behind a no-permission error the datagram and
// every one after it go back to the buffer, still in order.
void flush_pair(TurnRelayer& r, const FourTuple& pair) {
  auto owner = r.relay_addrs.find(pair.local_addr);
  if (owner == r.relay_addrs.end())
    return;
  auto node = r.buffered.extract(pair);
  if (node.empty())
    return;
  TurnClientEntry* entry = find_entry(r, owner->second);
  if (!entry)
    return;
  auto& queue = node.mapped();
  while (!queue.empty()) {
    const TaggedDatagram& d = queue.front();
    auto sent = entry->client->send_to(pair.local_addr, pair.peer_addr, d.payload, d.now);
    if (!sent && is_no_permission(sent.error())) {
      r.buffered.insert(std::move(node));
      return;
    }
    if (!sent)
      KLOG_ERROR(kLog, fmt::format("Failed to flush buffered relay packet to {} via {}: {}",
                                   pair.peer_addr.to_string(), pair.local_addr.to_string(),
                                   sent.error().text));
    queue.pop_front();
  }
}

// Every held pair of the relayed address whose peer has this IP: a TURN permission is per IP
// (RFC 8656 section 9), so one answer serves every port of the peer, also those whose datagrams
// waited on a request another port made.
std::vector<FourTuple> pairs_of_peer_ip(const TurnRelayer& r, const FourTuple& pair) {
  std::vector<FourTuple> out{pair};
  for (const auto& [key, queue] : r.buffered)
    if (key.local_addr == pair.local_addr && key.peer_addr.ip == pair.peer_addr.ip &&
        !(key == pair))
      out.push_back(key);
  return out;
}

// Takes a finished permission request out of the two maps; the pair it was for, if any.
std::optional<FourTuple> take_permission_request(TurnRelayer& r, const rtc::TransactionId& id) {
  auto it = r.permission_requests.find(id.bytes);
  if (it == r.permission_requests.end())
    return std::nullopt;
  FourTuple pair = it->second;
  r.permission_requests.erase(it);
  r.permission_pending.erase(pair);
  return pair;
}

// Steps 1 to 6 of one client's turn in turn_relayer_handle_event.
void handle_client_events(TurnRelayer& r, const FourTuple& key) {
  TurnClientEntry* entry = find_entry(r, key);
  if (!entry)
    return;
  bool progress = false;
  std::vector<FourTuple> granted;
  std::vector<FourTuple> refused;
  std::vector<TaggedDatagram> data;
  std::optional<Result<RTCIceCandidateInit, std::string>> candidate;
  while (auto e = entry->client->poll_event()) {
    switch (e->kind) {
      case rtc::TurnEventKind::TransactionTimedOut:
        KLOG_ERROR(kLog, fmt::format("TURN transaction timed out: {}", e->id.debug_text()));
        if (auto pair = take_permission_request(r, e->id)) {
          refused.push_back(*pair);
        } else if (e->id == entry->allocate_tx) {
          entry->finished = true;
          progress = true;
        }
        break;
      case rtc::TurnEventKind::AllocationSucceeded:
        if (!(e->id == entry->allocate_tx)) {
          KLOG_WARN(kLog, "Ignoring unknown TurnEvent variant");
          break;
        }
        entry->relayed_addr = e->address;
        entry->finished = true;
        r.relay_addrs[e->address] = key;
        candidate = relay_candidate_build(e->address, entry->local_addr, entry->url);
        progress = true;
        break;
      case rtc::TurnEventKind::AllocationFailed:
        if (!(e->id == entry->allocate_tx)) {
          KLOG_WARN(kLog, "Ignoring unknown TurnEvent variant");
          break;
        }
        KLOG_ERROR(kLog,
                   fmt::format("TURN allocation failed from {} to {}: {}",
                               key.local_addr.to_string(), key.peer_addr.to_string(), e->error));
        entry->finished = true;
        progress = true;
        break;
      case rtc::TurnEventKind::PermissionGranted:
        if (auto pair = take_permission_request(r, e->id))
          granted.push_back(*pair);
        break;
      case rtc::TurnEventKind::PermissionRefused:
        KLOG_ERROR(kLog, fmt::format("TURN permission request failed: {}", e->error));
        if (auto pair = take_permission_request(r, e->id))
          refused.push_back(*pair);
        break;
      case rtc::TurnEventKind::Data:
        if (entry->relayed_addr)
          data.push_back(TaggedDatagram{r.runtime->runtime_now(), *entry->relayed_addr, e->address,
                                        TransportProtocol::Udp, std::nullopt, std::move(e->data)});
        break;
      case rtc::TurnEventKind::ChannelBound:
        break;  // the relayer binds no channels
    }
  }
  for (const auto& pair : granted)
    for (const auto& p : pairs_of_peer_ip(r, pair))
      flush_pair(r, p);
  for (const auto& pair : refused)
    for (const auto& p : pairs_of_peer_ip(r, pair))
      r.buffered.erase(p);
  for (auto& d : data)
    r.inbound.push_back(std::move(d));
  if (candidate) {
    if (!*candidate) {
      KLOG_ERROR(kLog, fmt::format("failed to build relay candidate after allocation: {}",
                                   candidate->error()));
    } else {
      KLOG_TRACE(kLog, fmt::format("LocalRelayCandidate {}", (*candidate)->debug_text()));
      r.events.emplace_back(LocalCandidate{std::move(*candidate).value()});
    }
  }
  if (progress)
    complete_if_finished(r);
}

// Which client owns a received datagram (its index in clients): only its server's exact address
// speaks ChannelData and indications to it; an answer belongs to the client that has its
// transaction pending.
std::optional<size_t> find_client(const TurnRelayer& r, const TaggedDatagram& d) {
  auto from_server = [&]() -> std::optional<size_t> {
    for (size_t i = 0; i < r.clients.size(); ++i)
      if (r.clients[i].first == FourTuple{d.local_addr, d.peer_addr})
        return i;
    for (size_t i = 0; i < r.clients.size(); ++i)
      if (r.clients[i].first.peer_addr == d.peer_addr)
        return i;
    return std::nullopt;
  };
  ByteReader reader(d.payload);
  auto first = reader.u16();
  auto length = reader.u16();
  if (!first || !length)
    return std::nullopt;
  // ChannelData (RFC 8656 section 12.4): channel number | length | data.
  if (*first >= kFirstChannel && *first <= kLastChannel) {
    if (*length > d.payload.size() - 4)
      return std::nullopt;
    return from_server();
  }
  auto cookie = reader.u32();
  if (d.payload.size() < 20 || !cookie || *cookie != kMagicCookie)
    return std::nullopt;
  auto message = rtc::StunMessage::decode(d.payload);
  if (!message)
    return std::nullopt;
  switch (message->cls()) {
    case rtc::StunClass::Request:
      return std::nullopt;
    case rtc::StunClass::Indication:
      return from_server();
    case rtc::StunClass::SuccessResponse:
    case rtc::StunClass::ErrorResponse:
      for (size_t i = 0; i < r.clients.size(); ++i)
        if (r.clients[i].second.client->has_pending(message->transaction_id()))
          return i;
      return std::nullopt;
  }
  return std::nullopt;
}

// Every URL text of every server in order, whatever the scheme; none when a server's URLs do
// not parse.
std::optional<std::vector<std::string>> server_url_texts(const std::vector<RTCIceServer>& list) {
  std::vector<std::string> out;
  for (const auto& server : list) {
    auto urls = ice_server_urls(server);
    if (!urls)
      return std::nullopt;
    for (const auto& url : *urls)
      out.push_back(ice::ice_url_fmt(url));
  }
  return out;
}

// URL text -> (user name, credential); a later equal text replaces an earlier one.
std::map<std::string, std::pair<std::string, std::string>> credentials_by_url(
    const std::vector<RTCIceServer>& list) {
  std::map<std::string, std::pair<std::string, std::string>> out;
  for (const auto& server : list) {
    auto urls = ice_server_urls(server);
    if (!urls)
      continue;
    for (const auto& url : *urls)
      out[ice::ice_url_fmt(url)] = {url.username, url.password};
  }
  return out;
}

bool rotates_in_place(const TurnRelayer& r,
                      const std::vector<RTCIceServer>& servers,
                      RTCIceTransportPolicy policy) {
  if (policy != r.policy || r.clients.empty())
    return false;
  for (const auto& [key, entry] : r.clients)
    if (!entry.relayed_addr)
      return false;
  auto before = server_url_texts(r.ice_servers);
  auto after = server_url_texts(servers);
  if (!before || !after || before->empty() || *before != *after)
    return false;
  // The server keeps an allocation for the user name that made it: another name is refused
  // (441 Wrong Credentials) at the next refresh, so only the password may change in place.
  auto old_names = credentials_by_url(r.ice_servers);
  auto new_names = credentials_by_url(servers);
  for (const auto& [key, entry] : r.clients) {
    auto o = old_names.find(entry.url);
    auto n = new_names.find(entry.url);
    if (o == old_names.end() || n == new_names.end() || o->second.first != n->second.first)
      return false;
  }
  return true;
}

}  // namespace

Result<std::vector<ice::IceUrl>, WebrtcError> ice_server_urls(const RTCIceServer& server) {
  std::vector<ice::IceUrl> out;
  for (const auto& text : server.urls) {
    auto url = ice::ice_url_parse(text);
    if (!url)
      return Err{WebrtcError::general(url.error().message())};
    if (url->scheme == ice::SchemeType::Turn || url->scheme == ice::SchemeType::Turns) {
      url->username = server.username;
      url->password = server.credential;
    }
    out.push_back(std::move(url).value());
  }
  return out;
}

TurnRelayer turn_relayer_new(std::vector<SocketAddress> local_addrs,
                             std::vector<RTCIceServer> ice_servers,
                             RTCIceTransportPolicy policy,
                             std::optional<Duration> refresh_interval,
                             std::shared_ptr<AsyncRuntime> runtime,
                             std::shared_ptr<rtc::CryptoProvider> crypto_provider) {
  TurnRelayer r;
  r.local_addrs = std::move(local_addrs);
  r.ice_servers = std::move(ice_servers);
  r.policy = policy;
  r.refresh_interval = refresh_interval;
  r.runtime = std::move(runtime);
  r.crypto_provider = std::move(crypto_provider);
  const size_t seed = random_seed();
  r.permission_pending = decltype(r.permission_pending)(0, FourTupleHash{seed});
  r.buffered = decltype(r.buffered)(0, FourTupleHash{seed});
  return r;
}

Future<Result<void, WebrtcError>> turn_relayer_gather(TurnRelayer& r) {
  if (r.state == TurnGatherState::Gathering)
    co_return Ok{};
  if (r.state == TurnGatherState::Complete) {
    auto queued = turn_relayer_relay_candidates(r);
    if (!queued)
      co_return queued;
    r.events.emplace_back(EndOfCandidates{});
    co_return Ok{};
  }
  r.state = TurnGatherState::Gathering;
  // Copies: nothing else runs on the relayer while a resolution is awaited, but the lists are
  // small and a copy keeps the loop independent of the members.
  const std::vector<RTCIceServer> servers = r.ice_servers;
  const std::vector<SocketAddress> locals = r.local_addrs;
  for (const auto& server : servers) {
    auto urls = ice_server_urls(server);
    if (!urls) {
      KLOG_ERROR(kLog, fmt::format("Skipping ICE server whose urls do not parse: {}",
                                   urls.error().message()));
      continue;
    }
    for (const auto& url : *urls) {
      if (url.scheme != ice::SchemeType::Turn && url.scheme != ice::SchemeType::Turns)
        continue;
      const std::string text = ice::ice_url_fmt(url);
      if (url.scheme == ice::SchemeType::Turns) {
        KLOG_WARN(kLog, fmt::format("Skipping unsupported secure TURN url {}", text));
        continue;
      }
      if (write_network_type(url.proto) != "udp") {
        KLOG_WARN(kLog, fmt::format("Skipping unsupported non-UDP TURN url {}", text));
        continue;
      }
      const std::string host_port = host_port_text(url);
      auto resolved = co_await r.runtime->runtime_resolve_host(host_port);
      if (!resolved) {
        KLOG_ERROR(kLog, fmt::format("Failed to resolve TURN server {}: {}", host_port,
                                     resolved.error().message()));
        continue;
      }
      for (const auto& local : locals) {
        auto server_addr = std::find_if(resolved->begin(), resolved->end(), [&](const auto& a) {
          return a.ip.family() == local.ip.family();
        });
        if (server_addr == resolved->end())
          continue;
        const FourTuple key{local, *server_addr};
        if (find_entry(r, key))
          continue;
        if (auto started = start_allocation(r, key, url, text); !started)
          KLOG_ERROR(kLog, fmt::format("Failed to start TURN allocation from {} to {} via {}: {}",
                                       local.to_string(), server_addr->to_string(), text,
                                       started.error()));
      }
    }
  }
  complete_if_finished(r);
  co_return Ok{};
}

std::optional<TurnRelayerEvent> turn_relayer_handle_event(TurnRelayer& r) {
  std::vector<FourTuple> keys;
  keys.reserve(r.clients.size());
  for (const auto& [key, entry] : r.clients)
    keys.push_back(key);
  for (const auto& key : keys)
    handle_client_events(r, key);
  if (r.events.empty())
    return std::nullopt;
  auto e = std::move(r.events.front());
  r.events.pop_front();
  return e;
}

Result<void, WebrtcError> turn_relayer_relay_candidates(TurnRelayer& r) {
  for (const auto& [key, entry] : r.clients) {
    if (!entry.relayed_addr)
      continue;
    auto candidate = relay_candidate_build(*entry.relayed_addr, entry.local_addr, entry.url);
    if (!candidate)
      return Err{WebrtcError::general(candidate.error())};
    r.events.emplace_back(LocalCandidate{std::move(candidate).value()});
  }
  return Ok{};
}

void turn_credentials_rotate(TurnRelayer& r,
                             std::vector<RTCIceServer> ice_servers,
                             RTCIceTransportPolicy policy) {
  if (rotates_in_place(r, ice_servers, policy)) {
    auto credentials = credentials_by_url(ice_servers);
    for (auto& [key, entry] : r.clients) {
      auto c = credentials.find(entry.url);
      if (c == credentials.end())
        continue;
      entry.client->set_credentials(c->second.first, c->second.second);
      auto refreshed = entry.client->refresh_all(r.runtime->runtime_now());
      if (refreshed)
        KLOG_DEBUG(kLog, fmt::format("TURN credentials rotated for {} via {}, allocation kept",
                                     entry.local_addr.to_string(), entry.url));
      else
        KLOG_WARN(kLog,
                  fmt::format("TURN credential rotation: refresh failed for {} via {}: {}",
                              entry.local_addr.to_string(), entry.url, refreshed.error().text));
    }
    r.ice_servers = std::move(ice_servers);
    return;
  }
  // Full reset. The queues go first, so that the deallocations queued below still leave.
  r.transmits.clear();
  r.inbound.clear();
  r.events.clear();
  std::vector<FourTuple> keys;
  for (const auto& [key, entry] : r.clients)
    keys.push_back(key);
  for (const auto& key : keys)
    remove_client(r, key, true);
  r.relay_addrs.clear();
  r.permission_requests.clear();
  r.permission_pending.clear();
  r.buffered.clear();
  r.ice_servers = std::move(ice_servers);
  r.policy = policy;
  r.state = TurnGatherState::Idle;
}

bool turn_relayer_accepts(const TurnRelayer& r, const TaggedDatagram& datagram) {
  return find_client(r, datagram).has_value();
}

Result<void, WebrtcError> turn_relayer_handle_datagram(TurnRelayer& r,
                                                       const TaggedDatagram& datagram) {
  auto index = find_client(r, datagram);
  if (!index)
    return Ok{};
  auto& client = *r.clients[*index].second.client;
  auto handled = client.handle_read(datagram.payload, datagram.peer_addr, datagram.now);
  if (!handled)
    return Err{general(handled.error())};
  return Ok{};
}

std::optional<TaggedDatagram> turn_relayer_collect_transmits(TurnRelayer& r) {
  for (auto& [key, entry] : r.clients)
    while (auto t = entry.client->poll_transmit())
      r.transmits.push_back(TaggedDatagram{r.runtime->runtime_now(), t->local, t->peer,
                                           TransportProtocol::Udp, std::nullopt,
                                           std::move(t->payload)});
  if (r.transmits.empty())
    return std::nullopt;
  auto d = std::move(r.transmits.front());
  r.transmits.pop_front();
  return d;
}

Result<void, WebrtcError> turn_relay_outbound(TurnRelayer& r, TaggedDatagram datagram) {
  auto owner = r.relay_addrs.find(datagram.local_addr);
  if (owner == r.relay_addrs.end())
    return Err{WebrtcError::general(fmt::format(
        "unknown relay local address {} for outbound packet", datagram.local_addr.to_string()))};
  TurnClientEntry* entry = find_entry(r, owner->second);
  if (!entry)
    return Err{WebrtcError::general(fmt::format("missing TURN client for relay local address {}",
                                                datagram.local_addr.to_string()))};
  auto sent = entry->client->send_to(datagram.local_addr, datagram.peer_addr, datagram.payload,
                                     datagram.now);
  if (sent)
    return Ok{};
  if (!is_no_permission(sent.error()))
    return Err{general(sent.error())};
  const FourTuple pair{datagram.local_addr, datagram.peer_addr};
  if (!r.permission_pending.contains(pair)) {
    auto asked =
        entry->client->create_permission(datagram.local_addr, datagram.peer_addr, datagram.now);
    if (!asked)
      return Err{general(asked.error())};
    if (*asked) {
      r.permission_requests[(*asked)->bytes] = pair;
      r.permission_pending[pair] = **asked;
    }
  }
  auto& queue = r.buffered[pair];
  if (queue.size() >= kTurnBufferedPerPeer)
    queue.pop_front();
  queue.push_back(std::move(datagram));
  return Ok{};
}

std::optional<TaggedDatagram> turn_relayer_next_inbound(TurnRelayer& r) {
  if (r.inbound.empty())
    return std::nullopt;
  auto d = std::move(r.inbound.front());
  r.inbound.pop_front();
  return d;
}

std::optional<SteadyTime> turn_relayer_next_timeout(const TurnRelayer& r) {
  std::optional<SteadyTime> next;
  for (const auto& [key, entry] : r.clients)
    if (auto t = entry.client->next_timeout(); t && (!next || *t < *next))
      next = t;
  return next;
}

Result<void, WebrtcError> turn_relayer_handle_timeout(TurnRelayer& r, SteadyTime now) {
  for (auto& [key, entry] : r.clients)
    if (auto handled = entry.client->handle_timeout(now); !handled)
      return Err{general(handled.error())};
  return Ok{};
}

bool turn_relayer_has_local_addr(const TurnRelayer& r, const SocketAddress& address) {
  return r.relay_addrs.contains(address);
}

Result<void, WebrtcError> turn_relayer_close_client(TurnRelayer& r, const FourTuple& key) {
  remove_client(r, key, false);
  complete_if_finished(r);
  return Ok{};
}

Result<void, WebrtcError> turn_relayer_close_all(TurnRelayer& r) {
  std::vector<FourTuple> keys;
  for (const auto& [key, entry] : r.clients)
    keys.push_back(key);
  for (const auto& key : keys)
    remove_client(r, key, true);
  return Ok{};
}

}  // namespace kestrovan::webrtc
