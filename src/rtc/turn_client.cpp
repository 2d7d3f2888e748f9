#include "rtc/turn_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "rtc/stun_attributes.h"

namespace kestrovan::rtc {
namespace {

constexpr std::string_view kLog = "kestrovan_rtc";
constexpr std::chrono::milliseconds kDefaultRto{200};
constexpr int kMaxChallenges = 3;              // 401/438 answered per operation before giving up
constexpr uint32_t kTransportUdp = 17u << 24;  // REQUESTED-TRANSPORT: protocol in the top byte
constexpr uint16_t kLastChannel = 0x7FFF;      // channel numbers 0x4000-0x7FFF (section 12)

TurnError turn_error(TurnErrorKind kind, std::string text) {
  return {kind, std::move(text)};
}
TurnError from_stun(const StunError& e) {
  return {TurnErrorKind::Message, e.text};
}

std::vector<uint8_t> key_of(const TransactionId& id) {
  return std::vector<uint8_t>(id.bytes.begin(), id.bytes.end());
}

}  // namespace

TurnClient::TurnClient(TurnClientConfig config)
    : config_(std::move(config)),
      transactions_(StunRetransmitSettings{
          config_.rto.count() > 0 ? config_.rto : std::chrono::nanoseconds(kDefaultRto), 7}),
      realm_(config_.realm) {
  if (!realm_.empty())
    key_ = long_term_key(config_.username, realm_, config_.password);
}

Result<std::unique_ptr<TurnClient>, TurnError> TurnClient::create(TurnClientConfig config) {
  if (!config.crypto)
    return Err{turn_error(TurnErrorKind::Crypto, "no crypto provider")};
  if (config.server.ip.family() != config.local.ip.family())
    return Err{turn_error(TurnErrorKind::Malformed,
                          "the TURN server and the local address are of different families")};
  return std::unique_ptr<TurnClient>(new TurnClient(std::move(config)));
}

std::optional<SocketAddress> TurnClient::relayed_address() const {
  return relayed_;
}

SteadyTime TurnClient::next_refresh(SteadyTime now, std::chrono::seconds lifetime) const {
  std::chrono::nanoseconds wait = lifetime / 2;
  if (config_.refresh_interval && *config_.refresh_interval < wait)
    wait = *config_.refresh_interval;
  if (wait < kTurnMinRefresh)
    wait = kTurnMinRefresh;
  return now + wait;
}

Result<TransactionId, TurnError> TurnClient::send_request(Op op,
                                                          const SocketAddress& peer,
                                                          uint16_t channel,
                                                          std::optional<TransactionId> logical,
                                                          int retries,
                                                          SteadyTime now) {
  if (closed_)
    return Err{turn_error(TurnErrorKind::Closed, "TURN client closed")};
  auto id = TransactionId::random(*config_.crypto);
  if (!id)
    return Err{turn_error(TurnErrorKind::Crypto, "crypto: " + id.error())};
  uint16_t method = op == Op::Allocate                          ? kMethodAllocate
                    : op == Op::Refresh || op == Op::Deallocate ? kMethodRefresh
                    : op == Op::CreatePermission                ? kMethodCreatePermission
                                                                : kMethodChannelBind;
  StunMessage m(method, StunClass::Request, *id);
  auto add = [&](Result<void, StunError> r) -> bool { return r.ok(); };
  bool ok = true;
  if (op == Op::Allocate) {
    ok = ok && add(m.add_u32(kAttrRequestedTransport, kTransportUdp));
    // Without this attribute the server relays over IPv4 (section 7.1); ask for the server's.
    if (config_.server.ip.is_v6())
      ok = ok && add(m.add_u32(kAttrRequestedAddressFamily, 0x02u << 24));
  } else if (op == Op::Deallocate) {
    ok = ok && add(m.add_u32(kAttrLifetime, 0));
  } else if (op == Op::CreatePermission) {
    ok = ok && add(add_xor_address(m, kAttrXorPeerAddress, peer));
  } else if (op == Op::ChannelBind) {
    ok = ok && add(m.add_u32(kAttrChannelNumber, static_cast<uint32_t>(channel) << 16));
    ok = ok && add(add_xor_address(m, kAttrXorPeerAddress, peer));
  }
  if (!config_.software.empty())
    ok = ok && add(m.add_text(kAttrSoftware, config_.software));
  if (key_) {
    ok = ok && add(m.add_text(kAttrUsername, config_.username));
    ok = ok && add(m.add_text(kAttrRealm, realm_));
    ok = ok && add(m.add_text(kAttrNonce, nonce_));
    ok = ok && add(m.add_message_integrity(*config_.crypto, *key_));
  }
  ok = ok && add(m.add_fingerprint());
  if (!ok)
    return Err{turn_error(TurnErrorKind::Message, "could not build the TURN request")};
  pending_[key_of(*id)] = Pending{op, logical.value_or(*id), peer, channel, retries};
  transactions_.start(m, config_.server, now, out_);
  return *id;
}

Result<TransactionId, TurnError> TurnClient::allocate(SteadyTime now) {
  if (relayed_ || allocating_)
    return Err{turn_error(TurnErrorKind::Message, "an allocation exists or is being made")};
  auto id = send_request(Op::Allocate, {}, 0, std::nullopt, 0, now);
  if (id)
    allocating_ = true;
  return id;
}

std::optional<TurnEvent> TurnClient::poll_event() {
  if (events_.empty())
    return std::nullopt;
  auto e = std::move(events_.front());
  events_.pop_front();
  return e;
}

bool TurnClient::has_pending(const TransactionId& id) const {
  return transactions_.pending(id);
}

std::optional<StunTransmit> TurnClient::poll_transmit() {
  if (out_.empty())
    return std::nullopt;
  StunTransmit t{config_.local, config_.server, std::move(out_.front())};
  out_.pop_front();
  return t;
}

Result<void, TurnError> TurnClient::handle_read(ByteSpan bytes,
                                                const SocketAddress& from,
                                                SteadyTime now) {
  if (closed_)
    return Err{turn_error(TurnErrorKind::Closed, "TURN client closed")};
  if (!(from == config_.server))
    return Err{turn_error(TurnErrorKind::NotFromServer, "datagram not from the TURN server")};
  ByteReader r(bytes);
  auto first = r.u16();
  if (!first)
    return Err{turn_error(TurnErrorKind::Malformed, "empty TURN datagram")};
  if ((*first & 0xC000) == 0x4000) {
    // ChannelData (section 12.4): channel number (16) | length (16) | data (padding optional on
    // UDP).
    auto length = r.u16();
    if (!length)
      return Err{turn_error(TurnErrorKind::Malformed, "short ChannelData")};
    auto data = r.take(*length);
    if (!data)
      return Err{turn_error(TurnErrorKind::Malformed, "truncated ChannelData")};
    auto it = channel_peers_.find(*first);
    if (it == channel_peers_.end())
      return Err{turn_error(TurnErrorKind::Malformed, "ChannelData on an unbound channel")};
    events_.push_back(
        TurnEvent{TurnEventKind::Data, {}, it->second, Bytes(data->begin(), data->end()), {}});
    return Ok{};
  }
  auto m = StunMessage::decode(bytes);
  if (!m)
    return Err{from_stun(m.error())};
  if (m->cls() == StunClass::Indication) {
    if (m->method() != kMethodData)
      return Err{turn_error(TurnErrorKind::Malformed, "unexpected TURN indication")};
    auto peer = read_xor_address(*m, kAttrXorPeerAddress);
    const StunAttribute* data = m->find(kAttrData);
    if (!peer || !data)
      return Err{turn_error(TurnErrorKind::Malformed, "Data indication without peer or data")};
    auto perm = permissions_.find(peer->ip.to_string());
    if (perm == permissions_.end())
      return Err{turn_error(TurnErrorKind::NoPermission, "data from a peer without permission")};
    events_.push_back(TurnEvent{TurnEventKind::Data, {}, *peer, data->value, {}});
    return Ok{};
  }
  if (m->cls() == StunClass::Request)
    return Err{turn_error(TurnErrorKind::Malformed, "unexpected STUN request from the server")};
  return on_response(*m, now);
}

Result<void, TurnError> TurnClient::on_response(const StunMessage& m, SteadyTime now) {
  auto it = pending_.find(key_of(m.transaction_id()));
  if (it == pending_.end() || !transactions_.pending(m.transaction_id()))
    return Err{turn_error(TurnErrorKind::Message, "answer to an unknown TURN transaction")};
  // An authenticated request must get an authenticated success (RFC 8489 section 9.2.5).
  if (m.cls() == StunClass::SuccessResponse && key_) {
    auto ok = m.check_integrity(*config_.crypto, *key_);
    if (!ok)
      return Err{from_stun(ok.error())};
  }
  transactions_.finish(m.transaction_id());
  Pending p = it->second;
  pending_.erase(it);

  if (m.cls() == StunClass::SuccessResponse) {
    on_success(p, m, now);
    return Ok{};
  }
  auto code = read_error_code(m);
  uint16_t c = code ? code->code : 0;
  std::string text = code ? fmt::format("TURN error {} {}", code->code, code->reason)
                          : std::string("TURN error response without ERROR-CODE");
  // 401 with credentials not yet sent, or 438 (stale nonce): take REALM and NONCE, ask again.
  // A 401 to a request that already carried the key means wrong credentials: it fails.
  if (p.op == Op::Allocate && c == 437 && allocate_mismatches_ < kTurnMismatchRetries) {
    ++allocate_mismatches_;
    allocate_logical_ = p.logical;
    allocate_retry_at_ = now + kTurnMismatchRetryWait;
    return Ok{};
  }
  bool challenge = (c == 401 && (!key_ || p.retries == 0)) || c == 438;
  if (challenge && p.retries < kMaxChallenges) {
    auto realm = read_text(m, kAttrRealm);
    auto nonce = read_text(m, kAttrNonce);
    if (nonce && (realm || !realm_.empty())) {
      if (realm && (*realm != realm_ || !key_)) {
        realm_ = *realm;
        key_ = long_term_key(config_.username, realm_, config_.password);
      }
      nonce_ = *nonce;
      auto again = send_request(p.op, p.peer, p.channel, p.logical, p.retries + 1, now);
      if (again)
        return Ok{};
      on_failure(p, again.error().text);
      return Ok{};
    }
  }
  on_failure(p, text);
  return Ok{};
}

void TurnClient::on_success(const Pending& p, const StunMessage& m, SteadyTime now) {
  switch (p.op) {
    case Op::Allocate: {
      allocating_ = false;
      auto relayed = read_xor_address(m, kAttrXorRelayedAddress);
      if (!relayed) {
        events_.push_back(TurnEvent{TurnEventKind::AllocationFailed,
                                    p.logical,
                                    {},
                                    {},
                                    "Allocate answer without XOR-RELAYED-ADDRESS"});
        return;
      }
      auto lifetime = read_u32(m, kAttrLifetime);
      relayed_ = *relayed;
      refresh_at_ = next_refresh(now, std::chrono::seconds(lifetime ? *lifetime : 600));
      events_.push_back(TurnEvent{TurnEventKind::AllocationSucceeded, p.logical, *relayed, {}, {}});
      return;
    }
    case Op::Deallocate:
      relayed_.reset();
      refresh_at_.reset();
      return;
    case Op::Refresh: {
      auto lifetime = read_u32(m, kAttrLifetime);
      if (lifetime && *lifetime == 0) {
        relayed_.reset();
        refresh_at_.reset();
        return;
      }
      if (relayed_)
        refresh_at_ = next_refresh(now, std::chrono::seconds(lifetime ? *lifetime : 600));
      KLOG_DEBUG(kLog, "TURN allocation refreshed", {"server", config_.server.to_string()});
      return;
    }
    case Op::CreatePermission: {
      auto& perm = permissions_[p.peer.ip.to_string()];
      perm.granted = true;
      perm.in_flight.reset();
      perm.refresh_at = now + kTurnPermissionRefresh;
      events_.push_back(TurnEvent{TurnEventKind::PermissionGranted, p.logical, p.peer, {}, {}});
      return;
    }
    case Op::ChannelBind: {
      auto& ch = channels_[p.peer.to_string()];
      ch.bound = true;
      ch.in_flight = false;
      ch.refresh_at = now + kTurnChannelRefresh;
      // A channel binding also installs or refreshes the permission (section 11.2).
      auto& perm = permissions_[p.peer.ip.to_string()];
      perm.granted = true;
      perm.refresh_at = now + kTurnPermissionRefresh;
      events_.push_back(TurnEvent{TurnEventKind::ChannelBound, p.logical, p.peer, {}, {}});
      return;
    }
  }
}

void TurnClient::on_failure(const Pending& p, const std::string& error) {
  switch (p.op) {
    case Op::Allocate:
      allocating_ = false;
      events_.push_back(TurnEvent{TurnEventKind::AllocationFailed, p.logical, {}, {}, error});
      return;
    case Op::Refresh:
      KLOG_WARN(kLog, "TURN refresh failed", {"server", config_.server.to_string()},
                {"error", error});
      return;
    case Op::Deallocate:
      return;
    case Op::CreatePermission: {
      auto it = permissions_.find(p.peer.ip.to_string());
      if (it != permissions_.end()) {
        it->second.in_flight.reset();
        if (!it->second.granted)
          permissions_.erase(it);
      }
      events_.push_back(TurnEvent{TurnEventKind::PermissionRefused, p.logical, p.peer, {}, error});
      return;
    }
    case Op::ChannelBind: {
      auto it = channels_.find(p.peer.to_string());
      if (it != channels_.end() && !it->second.bound) {
        channel_peers_.erase(it->second.number);
        channels_.erase(it);
      } else if (it != channels_.end()) {
        it->second.in_flight = false;
      }
      KLOG_WARN(kLog, "TURN channel binding failed", {"peer", p.peer.to_string()},
                {"error", error});
      return;
    }
  }
}

std::optional<SteadyTime> TurnClient::next_timeout() const {
  std::optional<SteadyTime> t = transactions_.next_timeout();
  auto consider = [&](SteadyTime x) {
    if (!t || x < *t)
      t = x;
  };
  if (refresh_at_)
    consider(*refresh_at_);
  if (allocate_retry_at_)
    consider(*allocate_retry_at_);
  for (const auto& [_, perm] : permissions_)
    if (perm.granted && !perm.in_flight)
      consider(perm.refresh_at);
  for (const auto& [_, ch] : channels_)
    if (ch.bound && !ch.in_flight)
      consider(ch.refresh_at);
  return t;
}

Result<void, TurnError> TurnClient::handle_timeout(SteadyTime now) {
  if (closed_)
    return Ok{};
  for (const auto& id : transactions_.handle_timeout(now, out_)) {
    auto it = pending_.find(key_of(id));
    if (it == pending_.end())
      continue;
    Pending p = it->second;
    pending_.erase(it);
    if (p.op == Op::Allocate)
      allocating_ = false;
    if (p.op == Op::CreatePermission) {
      auto perm = permissions_.find(p.peer.ip.to_string());
      if (perm != permissions_.end()) {
        perm->second.in_flight.reset();
        if (!perm->second.granted)
          permissions_.erase(perm);
      }
    }
    if (p.op == Op::ChannelBind) {
      auto ch = channels_.find(p.peer.to_string());
      if (ch != channels_.end())
        ch->second.in_flight = false;
    }
    events_.push_back(TurnEvent{TurnEventKind::TransactionTimedOut, p.logical, p.peer, {}, {}});
  }
  if (allocate_retry_at_ && now >= *allocate_retry_at_) {
    allocate_retry_at_.reset();
    auto r = send_request(Op::Allocate, {}, 0, allocate_logical_, 0, now);
    if (!r) {
      allocating_ = false;
      events_.push_back(
          TurnEvent{TurnEventKind::AllocationFailed, allocate_logical_, {}, {}, r.error().text});
    }
  }
  if (refresh_at_ && now >= *refresh_at_ && relayed_) {
    refresh_at_.reset();
    auto r = send_request(Op::Refresh, {}, 0, std::nullopt, 0, now);
    if (!r)
      return Err{r.error()};
  }
  for (auto& [ip, perm] : permissions_) {
    if (!perm.granted || perm.in_flight || now < perm.refresh_at)
      continue;
    auto peer_ip = IpAddress::parse(ip);
    if (!peer_ip)
      continue;
    auto r =
        send_request(Op::CreatePermission, SocketAddress{*peer_ip, 0}, 0, std::nullopt, 0, now);
    if (!r)
      return Err{r.error()};
    perm.in_flight = *r;
  }
  for (auto& [peer_text, ch] : channels_) {
    if (!ch.bound || ch.in_flight || now < ch.refresh_at)
      continue;
    auto peer = SocketAddress::parse(peer_text);
    if (!peer)
      continue;
    auto r = send_request(Op::ChannelBind, *peer, ch.number, std::nullopt, 0, now);
    if (!r)
      return Err{r.error()};
    ch.in_flight = true;
  }
  return Ok{};
}

Result<void, TurnError> TurnClient::check_relayed(const SocketAddress& relayed) const {
  if (closed_)
    return Err{turn_error(TurnErrorKind::Closed, "TURN client closed")};
  if (!relayed_ || !(*relayed_ == relayed))
    return Err{turn_error(TurnErrorKind::NoAllocation,
                          "no allocation for the relayed address " + relayed.to_string())};
  return Ok{};
}

Result<void, TurnError> TurnClient::send_to(const SocketAddress& relayed,
                                            const SocketAddress& peer,
                                            ByteSpan data,
                                            SteadyTime) {
  if (auto r = check_relayed(relayed); !r)
    return r;
  auto perm = permissions_.find(peer.ip.to_string());
  if (perm == permissions_.end() || !perm->second.granted)
    return Err{turn_error(TurnErrorKind::NoPermission, std::string(kTurnNoPermissionText))};
  if (data.size() > 0xFFFF - 64)
    return Err{turn_error(TurnErrorKind::Malformed, "datagram too large to relay")};
  auto ch = channels_.find(peer.to_string());
  if (ch != channels_.end() && ch->second.bound) {
    Bytes frame;
    ByteWriter w(frame);
    w.u16(ch->second.number);
    w.u16(static_cast<uint16_t>(data.size()));
    w.bytes(data);
    out_.push_back(std::move(frame));
    return Ok{};
  }
  auto id = TransactionId::random(*config_.crypto);
  if (!id)
    return Err{turn_error(TurnErrorKind::Crypto, "crypto: " + id.error())};
  StunMessage m(kMethodSend, StunClass::Indication, *id);
  if (!add_xor_address(m, kAttrXorPeerAddress, peer) || !m.add(kAttrData, data))
    return Err{turn_error(TurnErrorKind::Malformed, "datagram too large to relay")};
  out_.push_back(m.bytes());
  return Ok{};
}

Result<std::optional<TransactionId>, TurnError> TurnClient::create_permission(
    const SocketAddress& relayed,
    const SocketAddress& peer,
    SteadyTime now) {
  if (auto r = check_relayed(relayed); !r)
    return Err{r.error()};
  if (peer.ip.family() != relayed.ip.family())
    return Err{
        turn_error(TurnErrorKind::Malformed, "peer address family differs from the relay's")};
  auto& perm = permissions_[peer.ip.to_string()];
  if (perm.in_flight)
    return std::optional<TransactionId>();
  auto id = send_request(Op::CreatePermission, peer, 0, std::nullopt, 0, now);
  if (!id) {
    if (!perm.granted)
      permissions_.erase(peer.ip.to_string());
    return Err{id.error()};
  }
  perm.in_flight = *id;
  return std::optional<TransactionId>(*id);
}

Result<std::optional<TransactionId>, TurnError>
TurnClient::bind_channel(const SocketAddress& relayed, const SocketAddress& peer, SteadyTime now) {
  if (auto r = check_relayed(relayed); !r)
    return Err{r.error()};
  if (peer.ip.family() != relayed.ip.family())
    return Err{
        turn_error(TurnErrorKind::Malformed, "peer address family differs from the relay's")};
  auto existing = channels_.find(peer.to_string());
  if (existing != channels_.end())
    return std::optional<TransactionId>();
  if (next_channel_ > kLastChannel)
    return Err{turn_error(TurnErrorKind::Message, "no TURN channel number left")};
  uint16_t number = next_channel_++;
  auto id = send_request(Op::ChannelBind, peer, number, std::nullopt, 0, now);
  if (!id)
    return Err{id.error()};
  channels_[peer.to_string()] = Channel{number, false, true, now};
  channel_peers_[number] = peer;
  return std::optional<TransactionId>(*id);
}

void TurnClient::set_credentials(std::string username, std::string password) {
  config_.username = std::move(username);
  config_.password = std::move(password);
  if (!realm_.empty())
    key_ = long_term_key(config_.username, realm_, config_.password);
}

Result<void, TurnError> TurnClient::refresh_all(SteadyTime now) {
  if (!relayed_)
    return Err{turn_error(TurnErrorKind::NoAllocation, "no allocation to refresh")};
  auto r = send_request(Op::Refresh, {}, 0, std::nullopt, 0, now);
  if (!r)
    return Err{r.error()};
  return Ok{};
}

Result<void, TurnError> TurnClient::deallocate(SteadyTime now) {
  if (!relayed_)
    return Err{turn_error(TurnErrorKind::NoAllocation, "no allocation to end")};
  auto r = send_request(Op::Deallocate, {}, 0, std::nullopt, 0, now);
  if (!r)
    return Err{r.error()};
  return Ok{};
}

void TurnClient::close() {
  allocate_retry_at_.reset();
  transactions_.clear();
  pending_.clear();
  out_.clear();
  refresh_at_.reset();
  permissions_.clear();
  channels_.clear();
  channel_peers_.clear();
  closed_ = true;
}

}  // namespace kestrovan::rtc
