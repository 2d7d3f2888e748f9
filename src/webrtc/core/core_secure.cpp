// The secure transport of the core: DTLS on the selected pair once ICE connects (RFC 5763, RFC
// 8842), the SRTP session it keys (RFC 5764) and SCTP inside it (RFC 8261); the DTLS state and the
// connection state that follows ICE and DTLS.
#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "rtc/dtls_endpoint.h"
#include "webrtc/core/peer_connection_core.h"

namespace kestrovan::webrtc {
namespace {

constexpr std::string_view kTarget = "webrtc::peer_connection::core";

RTCDtlsTransportState from_dtls(rtc::DtlsState s) {
  switch (s) {
    case rtc::DtlsState::New:
      return RTCDtlsTransportState::New;
    case rtc::DtlsState::Connecting:
      return RTCDtlsTransportState::Connecting;
    case rtc::DtlsState::Connected:
      return RTCDtlsTransportState::Connected;
    case rtc::DtlsState::Closed:
      return RTCDtlsTransportState::Closed;
    case rtc::DtlsState::Failed:
      return RTCDtlsTransportState::Failed;
  }
  return RTCDtlsTransportState::Unspecified;
}

const MediaLine* data_line(const std::optional<DescriptionRecord>& d) {
  if (!d)
    return nullptr;
  for (const auto& l : d->lines)
    if (l.content == MediaLine::Content::Data)
      return &l;
  return nullptr;
}

// SCTP for the settled data sections: the ports of both (RFC 8841 section 5) and the far side's
// a=max-message-size; none without a data section on both sides.
std::optional<rtc::SctpTransportConfig> sctp_config(
    const std::optional<DescriptionRecord>& local,
    const std::optional<DescriptionRecord>& remote) {
  const MediaLine* ours = data_line(local);
  const MediaLine* theirs = data_line(remote);
  if (!ours || !theirs)
    return std::nullopt;
  rtc::SctpTransportConfig sctp;
  sctp.sctp.local_port = ours->section.sctp_port.value_or(rtc::kDefaultSctpPort);
  sctp.sctp.remote_port = theirs->section.sctp_port.value_or(rtc::kDefaultSctpPort);
  sctp.sctp.max_receive_message = rtc::kDefaultMaxMessageSize;
  sctp.remote_max_message_size = theirs->section.max_message_size;
  return sctp;
}

}  // namespace

bool PeerConnectionCore::from_remote_candidate(const TaggedDatagram& d) const {
  if (auto path = selected_path(); path && path->peer_addr == d.peer_addr)
    return true;
  for (const auto& c : agent_->remote_candidates)
    if (c.resolved_addr == d.peer_addr)
      return true;
  return false;
}

bool PeerConnectionCore::from_early_check(const TaggedDatagram& d) const {
  const auto transport =
      d.protocol == TransportProtocol::Tcp ? ice::IceTransport::Tcp : ice::IceTransport::Udp;
  for (const auto& c : agent_->early_checks)
    if (c.peer_addr == d.peer_addr && c.local_addr == d.local_addr && c.transport == transport)
      return true;
  return false;
}

void PeerConnectionCore::handle_dtls(const TaggedDatagram& d) {
  dtls_peer_ = SelectedPath{d.local_addr, d.peer_addr, d.protocol};
  if (!endpoint_) {
    if (early_dtls_.size() < kMaxEarlyDtls)
      early_dtls_.push_back(d);
    else
      ++counters_.datagrams_awaiting_secure_transport;
    // The far side speaks DTLS, so its ICE is up: ours follows.
    maybe_start_secure_transport(d.now);
    return;
  }
  endpoint_->handle_datagram(d.payload, d.now);
  pump_secure(d.now);
}

void PeerConnectionCore::maybe_start_secure_transport(SteadyTime now) {
  if (endpoint_ || secure_failed_ || closed_ || !current_local_ || !current_remote_)
    return;
  const bool ice_up = ice_state_ == RTCIceConnectionState::Connected ||
                      ice_state_ == RTCIceConnectionState::Completed;
  if (!ice_up && early_dtls_.empty())
    return;
  const auto local = local_dtls_setup();
  const auto remote = remote_dtls_setup();
  const auto role = local && remote ? rtc::dtls_role_from_setup(rtc::dtls_setup_name(*local),
                                                                rtc::dtls_setup_name(*remote))
                                    : std::nullopt;
  auto fail = [&](std::string why) {
    KLOG_WARN(kTarget, "the secure transport cannot start", {"reason", why});
    secure_failed_ = true;
    early_dtls_.clear();
    update_connection_state();
  };
  if (!role)
    return fail("the descriptions' a=setup give no DTLS role");

  rtc::DtlsEndpointConfig config;
  config.dtls.role = *role;
  config.dtls.certificate = certificate();
  for (const auto& f : remote_fingerprints()) {
    // Fingerprints of hash functions too weak to bind a certificate are left out.
    if (auto parsed = rtc::DtlsFingerprint::parse(f.hash_function + " " + f.value))
      config.remote_fingerprints.push_back(std::move(parsed).value());
  }
  if (config.remote_fingerprints.empty())
    return fail("the remote description has no usable fingerprint");
  config.sctp = sctp_config(current_local_, current_remote_);
  try {
    endpoint_ = std::make_unique<rtc::DtlsEndpoint>(std::move(config));
  } catch (const Error& e) {
    return fail(e.joined());
  }
  KLOG_DEBUG(kTarget, "DTLS starts",
             {"role", *role == rtc::DtlsRole::Client ? "client" : "server"});
  endpoint_->start(now);
  open_pending_channels();
  auto early = std::move(early_dtls_);
  early_dtls_.clear();
  for (const auto& d : early)
    endpoint_->handle_datagram(d.payload, now);
  pump_secure(now);
}

void PeerConnectionCore::update_secure_transport(SteadyTime now) {
  if (!endpoint_ || endpoint_->sctp())
    return;
  auto sctp = sctp_config(current_local_, current_remote_);
  if (!sctp)
    return;
  try {
    endpoint_->enable_sctp(std::move(*sctp), now);
  } catch (const Error& e) {
    KLOG_WARN(kTarget, "the data channels cannot start", {"reason", e.joined()});
    return;
  }
  open_pending_channels();
  pump_secure(now);
}

void PeerConnectionCore::pump_secure(SteadyTime now) {
  if (!endpoint_)
    return;
  handle_sctp_events();
  take_sctp_messages();
  endpoint_->flush(now);
  while (auto d = endpoint_->poll_datagram())
    send_secure(std::move(*d), now);
  const auto state = from_dtls(endpoint_->dtls().state());
  if (state == dtls_state_)
    return;
  dtls_state_ = state;
  if (state == RTCDtlsTransportState::Failed)
    KLOG_WARN(kTarget, "DTLS failed", {"reason", endpoint_->dtls().failure_reason()});
  else if (state == RTCDtlsTransportState::Connected)
    KLOG_DEBUG(kTarget, "DTLS connected",
               {"srtp", endpoint_->dtls().srtp_profile()
                            ? rtc::srtp_profile_name(*endpoint_->dtls().srtp_profile())
                            : std::string_view("none")});
  else
    KLOG_DEBUG(kTarget, "DTLS state", {"state", dtls_transport_state_text(state)});
  update_connection_state();
}

void PeerConnectionCore::send_secure(Bytes payload, SteadyTime now) {
  std::optional<SelectedPath> path = selected_path();
  if (!path)
    path = dtls_peer_;
  if (!path) {
    ++counters_.transmits_without_path;
    return;
  }
  queue_transmit(
      {now, path->local_addr, path->peer_addr, path->protocol, std::nullopt, std::move(payload)});
}

void PeerConnectionCore::update_connection_state() {
  using S = RTCPeerConnectionState;
  using Ice = RTCIceConnectionState;
  using Dtls = RTCDtlsTransportState;
  if (closed_)
    return;
  const bool ice_up = ice_state_ == Ice::Connected || ice_state_ == Ice::Completed;
  S s;
  // W3C RTCPeerConnectionState, over the one ICE and the one DTLS transport.
  if (ice_state_ == Ice::Failed || dtls_state_ == Dtls::Failed || secure_failed_)
    s = S::Failed;
  else if (ice_state_ == Ice::Disconnected)
    s = S::Disconnected;
  else if ((ice_state_ == Ice::New || ice_state_ == Ice::Closed) &&
           (dtls_state_ == Dtls::New || dtls_state_ == Dtls::Closed))
    s = S::New;
  else if ((ice_up || ice_state_ == Ice::Closed) &&
           (dtls_state_ == Dtls::Connected || dtls_state_ == Dtls::Closed))
    s = S::Connected;
  else
    s = S::Connecting;
  if (s == connection_state_)
    return;
  connection_state_ = s;
  queue_event(s);
}

void PeerConnectionCore::note_path(const TaggedDatagram& d, bool sent) {
  auto& total = traffic_;
  const uint64_t size = d.payload.size();
  (sent ? total.packets_sent : total.packets_received) += 1;
  (sent ? total.bytes_sent : total.bytes_received) += size;
  if (!selected_pair_id_)
    return;
  auto path = selected_path();
  if (!path || path->local_addr != d.local_addr || path->peer_addr != d.peer_addr)
    return;
  auto& pair = pair_traffic_[*selected_pair_id_];
  (sent ? pair.packets_sent : pair.packets_received) += 1;
  (sent ? pair.bytes_sent : pair.bytes_received) += size;
}

RTCDtlsTransportState PeerConnectionCore::dtls_transport_state() const {
  if (secure_failed_)
    return RTCDtlsTransportState::Failed;
  return dtls_state_;
}

std::vector<Bytes> PeerConnectionCore::dtls_remote_certificates() const {
  if (!endpoint_)
    return {};
  return endpoint_->dtls().remote_certificates();
}

bool PeerConnectionCore::has_sctp_transport() const {
  return data_line(current_local_) && data_line(current_remote_);
}

std::optional<RTCSctpTransportState> PeerConnectionCore::sctp_transport_state() const {
  if (!has_sctp_transport())
    return std::nullopt;
  const auto* t = sctp();
  if (!t)
    return closed_ ? RTCSctpTransportState::Closed : RTCSctpTransportState::Connecting;
  switch (t->state()) {
    case rtc::SctpTransportState::Connected:
      return RTCSctpTransportState::Connected;
    case rtc::SctpTransportState::Closed:
      return RTCSctpTransportState::Closed;
    case rtc::SctpTransportState::Connecting:
      break;
  }
  return RTCSctpTransportState::Connecting;
}

std::optional<uint64_t> PeerConnectionCore::sctp_max_message_size() const {
  if (!has_sctp_transport())
    return std::nullopt;
  if (const auto* t = sctp())
    return t->max_message_size();
  // RFC 8841 section 6: without the attribute the peer takes 64 KiB; 0 means any size, up to what
  // our SCTP buffer takes in one message.
  const rtc::SctpOptions defaults;
  const auto remote = data_line(current_remote_)->section.max_message_size.value_or(65536);
  return remote == 0 ? defaults.send_buffer : std::min<uint64_t>(remote, defaults.send_buffer);
}

std::optional<uint16_t> PeerConnectionCore::sctp_max_channels() const {
  const auto* t = sctp();
  return t ? t->max_channels() : std::nullopt;
}

}  // namespace kestrovan::webrtc
