// Connectivity checks, answers, the datagram queue, keepalive and the validation of the selected
// pair (RFC 8445 sections 7.2 and 7.3; consent freshness as in RFC 7675).
#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "ice/agent.h"
#include "rtc/stun_attributes.h"

namespace kestrovan::ice {

using detail::kLog;

void pingAllCandidates(IceAgent& a, SteadyTime now) {  // NOLINT(readability-identifier-naming)
  if (a.pairs.empty()) {
    KLOG_WARN(kLog, fmt::format(
                        "[{}]: pingAllCandidates called with no candidate pairs. Connection is not "
                        "possible yet.",
                        role_name(a)));
    return;
  }
  std::vector<size_t> collected;
  for (size_t i = 0; i < a.pairs.size(); ++i) {
    auto& p = a.pairs[i];
    if (p.state == CandidatePairState::Waiting)
      p.state = CandidatePairState::InProgress;
    else if (p.state != CandidatePairState::InProgress)
      continue;
    if (p.binding_request_count > a.max_binding_requests) {
      KLOG_TRACE(
          kLog,
          fmt::format("[{}]: max requests reached for pair {} (local_addr {} <-> remote_addr {}), "
                      "marking it as failed",
                      role_name(a), ice_pair_display(a, i),
                      a.local_candidates[p.local].resolved_addr.to_string(),
                      a.remote_candidates[p.remote].resolved_addr.to_string()));
      p.state = CandidatePairState::Failed;
      continue;
    }
    ++p.binding_request_count;
    collected.push_back(i);
  }
  KLOG_TRACE(kLog, fmt::format("[{}]: pinging all {} candidates", role_name(a), collected.size()));
  for (size_t i : collected) {
    KLOG_TRACE(kLog, fmt::format("[{}]: ping_candidate", role_name(a)));
    ping_candidate(a, now, a.pairs[i].local, a.pairs[i].remote);
  }
}

void ice_expire_binding_requests(IceAgent& a, SteadyTime now) {
  size_t before = a.pending_binding_requests.size();
  std::erase_if(a.pending_binding_requests, [&](const PendingBindingRequest& r) {
    return !(r.timestamp > now || now - r.timestamp < kBindingRequestLifetime);
  });
  size_t dropped = before - a.pending_binding_requests.size();
  if (dropped > 0)
    KLOG_TRACE(
        kLog,
        fmt::format("[{}]: Discarded {} binding requests because they expired, still {} remaining",
                    role_name(a), dropped, a.pending_binding_requests.size()));
}

void ice_send_binding_request(IceAgent& a,
                              SteadyTime now,
                              const rtc::StunMessage& m,
                              size_t local,
                              size_t remote) {
  KLOG_TRACE(kLog, fmt::format("[{}]: ping STUN from {} to {}", role_name(a),
                               candidate_text(a.local_candidates[local]),
                               candidate_text(a.remote_candidates[remote])));
  ice_expire_binding_requests(a, now);
  a.pending_binding_requests.push_back({now, m.transaction_id(),
                                        a.remote_candidates[remote].resolved_addr,
                                        m.has(rtc::kAttrUseCandidate)});
  if (auto p = ice_find_pair(a, local, remote)) {
    ++a.pairs[*p].requests_sent;
    a.pairs[*p].last_request_sent = now;
  }
  ice_queue_datagram(a, now, m.bytes(), local, remote);
}

void ice_send_binding_success(IceAgent& a,
                              SteadyTime now,
                              const rtc::StunMessage& request,
                              size_t local,
                              size_t remote) {
  auto m = detail::binding_success(a, request, a.remote_candidates[remote].resolved_addr);
  if (!m) {
    KLOG_WARN(kLog,
              fmt::format("[{}]: Failed to handle inbound ICE from: {} to: {} error: {}",
                          role_name(a), candidate_text(a.local_candidates[local]),
                          candidate_text(a.remote_candidates[remote]), "STUN message too large"));
    return;
  }
  if (auto p = ice_find_pair(a, local, remote))
    ++a.pairs[*p].responses_sent;
  ice_queue_datagram(a, now, std::move(*m), local, remote);
}

std::optional<Bytes> detail::binding_success(const IceAgent& a,
                                             const rtc::StunMessage& request,
                                             const SocketAddress& peer) {
  rtc::StunMessage m(rtc::kMethodBinding, rtc::StunClass::SuccessResponse,
                     request.transaction_id());
  auto key = as_bytes(a.ufrag_pwd.pwd);
  bool ok = rtc::add_xor_address(m, rtc::kAttrXorMappedAddress, peer).ok() &&
            m.add_message_integrity(*a.crypto, key).ok() && m.add_fingerprint().ok();
  if (!ok)
    return std::nullopt;
  return m.bytes();
}

void ice_send_role_conflict(IceAgent& a,
                            SteadyTime now,
                            const rtc::StunMessage& request,
                            size_t local,
                            size_t remote) {
  rtc::StunMessage m(rtc::kMethodBinding, rtc::StunClass::ErrorResponse, request.transaction_id());
  bool ok = rtc::add_error_code(m, 487).ok() &&
            m.add_message_integrity(*a.crypto, as_bytes(a.ufrag_pwd.pwd)).ok() &&
            m.add_fingerprint().ok();
  if (!ok) {
    KLOG_WARN(kLog,
              fmt::format("[{}]: Failed to send role conflict error from: {} to: {} error: {}",
                          role_name(a), candidate_text(a.local_candidates[local]),
                          candidate_text(a.remote_candidates[remote]), "STUN message too large"));
    return;
  }
  KLOG_DEBUG(kLog, fmt::format("[{}]: Sent 487 Role Conflict error from {} to {}", role_name(a),
                               candidate_text(a.local_candidates[local]),
                               candidate_text(a.remote_candidates[remote])));
  ice_queue_datagram(a, now, m.bytes(), local, remote);
}

void ice_queue_datagram(IceAgent& a, SteadyTime now, Bytes payload, size_t local, size_t remote) {
  detail::queue_datagram_to(a, now, std::move(payload), local,
                            a.remote_candidates[remote].resolved_addr);
}

void detail::queue_datagram_to(IceAgent& a,
                               SteadyTime now,
                               Bytes payload,
                               size_t local,
                               const SocketAddress& peer) {
  auto& lc = a.local_candidates[local];
  OutboundDatagram d;
  d.timestamp = now;
  d.local_addr = candidate_base_address(lc);
  d.peer_addr = peer;
  d.transport = network_type_is_tcp(lc.network_type) ? IceTransport::Tcp : IceTransport::Udp;
  d.payload = std::move(payload);
  a.outbound.push_back(std::move(d));
  lc.last_sent = now;
}

void ice_check_keepalive(IceAgent& a, SteadyTime now) {
  if (!a.selected || a.keepalive_interval == Duration::zero())
    return;
  Duration interval = a.keepalive_interval;
  if (a.is_controlling && a.selected_at &&
      std::chrono::duration_cast<std::chrono::seconds>(now - *a.selected_at) <
          kSelectionWatchWindow)
    interval = std::min(interval, a.check_interval * 5);
  if (now - a.last_keepalive < interval)
    return;
  a.last_keepalive = now;
  size_t s = *a.selected;
  ++a.pairs[s].keepalives_sent;
  if (a.is_controlling) {
    ice_send_nomination(a, now, s);
  } else {
    KLOG_TRACE(kLog, fmt::format("[{}]: ping_candidate", role_name(a)));
    ping_candidate(a, now, a.pairs[s].local, a.pairs[s].remote);
  }
}

bool ice_validate_selected_pair(IceAgent& a, SteadyTime now) {
  if (!a.selected)
    return false;
  const auto& remote = a.remote_candidates[a.pairs[*a.selected].remote];
  SteadyTime heard = remote.last_received.value_or(a.checks_began);
  Duration silence = heard > now ? Duration::zero() : now - heard;
  if (a.failed_timeout != Duration::zero() && silence > a.disconnected_timeout + a.failed_timeout) {
    ice_update_connection_state(a, now, IceConnectionState::Failed);
  } else if (a.disconnected_timeout != Duration::zero() && silence > a.disconnected_timeout) {
    ice_update_connection_state(a, now, IceConnectionState::Disconnected);
  } else {
    ice_update_connection_state(a, now, IceConnectionState::Connected);
  }
  return true;
}

void pair_record_rtt(CandidatePair& p, Duration rtt) {
  ++p.responses_received;
  p.current_rtt = rtt;
  p.total_rtt += rtt;
}

}  // namespace kestrovan::ice
