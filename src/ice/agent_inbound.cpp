// Inbound datagrams: dispatch, authentication, role conflicts (RFC 8445 section 7.3.1.1) and
// peer-reflexive candidates (section 7.3.1.3).
//
// Every binding request is authenticated (USERNAME, then MESSAGE-INTEGRITY with the local
// password) and every success response checked against the remote password before anything in
// it is acted on; the role-conflict attributes are read only after that, so a forged packet can
// neither flip the role nor make the agent answer with 487. Datagrams that are not authenticated
// STUN do not count as hearing from the far side.
#include <fmt/format.h>

#include "base/log.h"
#include "ice/agent.h"
#include "rtc/stun_attributes.h"

namespace kestrovan::ice {

using detail::kLog;

namespace {

constexpr uint16_t kMdnsPort = 5353;

bool is_stun(ByteSpan b) {
  if (b.size() < rtc::kStunHeaderSize)
    return false;
  ByteReader r(b.subspan(4, 4));
  return r.u32() == rtc::kStunMagicCookie;
}

void mdns_path(IceAgent& a, const InboundDatagram& d, Result<void, IceError>& result) {
  if (a.mdns_mode == MdnsMode::Disabled || !a.mdns)
    return;
  if (auto r = a.mdns->handle_read(d.payload, d.peer_addr, d.now); !r) {
    result = Err{r.error()};
    return;
  }
  detail::drain_mdns_events(a);
}

// Reads the role attributes of an authenticated message; switches the role on a conflict the
// local side loses (RFC 8445 section 7.3.1.1). Returns an error to end the handling.
Result<void, IceError> resolve_role_conflict(IceAgent& a,
                                             const InboundDatagram& d,
                                             const rtc::StunMessage& m,
                                             size_t local) {
  bool request = m.cls() == rtc::StunClass::Request;
  auto remote = ice_find_remote_candidate(a, d.peer_addr);
  if (a.is_controlling && m.has(rtc::kAttrIceControlling)) {
    auto theirs = read_ice_controlling(m);
    if (!theirs) {
      KLOG_WARN(kLog, fmt::format("[{}]: Failed to get remote ICE-CONTROLLING attribute: {}",
                                  role_name(a), theirs.error().text));
      return Err{theirs.error()};
    }
    KLOG_DEBUG(
        kLog,
        fmt::format("[{}]: Role conflict detected (both controlling), local tiebreaker: {}, remote "
                    "tiebreaker: {}",
                    role_name(a), a.tie_breaker, *theirs));
    if (request) {
      if (remote)
        ice_send_role_conflict(a, d.now, m, local, *remote);
      if (a.tie_breaker < *theirs) {
        KLOG_INFO(kLog,
                  fmt::format("[{}]: Switching from controlling to controlled due to role conflict "
                              "(smaller tiebreaker)",
                              role_name(a)));
        ice_switch_role(a, d.now);
      }
    }
  } else if (a.is_controlling && use_candidate_present(m)) {
    KLOG_DEBUG(kLog, "[controlling]: useCandidate && a.isControlling == true");
    return Err{ice_error(IceErrorKind::ErrUnexpectedStunrequestMessage)};
  } else if (!a.is_controlling && m.has(rtc::kAttrIceControlled)) {
    auto theirs = read_ice_controlled(m);
    if (!theirs) {
      KLOG_WARN(kLog, fmt::format("[{}]: Failed to get remote ICE-CONTROLLED attribute: {}",
                                  role_name(a), theirs.error().text));
      return Err{theirs.error()};
    }
    KLOG_DEBUG(
        kLog,
        fmt::format("[{}]: Role conflict detected (both controlled), local tiebreaker: {}, remote "
                    "tiebreaker: {}",
                    role_name(a), a.tie_breaker, *theirs));
    if (request) {
      if (remote)
        ice_send_role_conflict(a, d.now, m, local, *remote);
      if (a.tie_breaker > *theirs) {
        KLOG_INFO(kLog,
                  fmt::format("[{}]: Switching from controlled to controlling due to role conflict "
                              "(larger tiebreaker)",
                              role_name(a)));
        ice_switch_role(a, d.now);
      }
    }
  }
  return Ok{};
}

Result<void, IceError> learn_peer_reflexive(IceAgent& a,
                                            const InboundDatagram& d,
                                            const rtc::StunMessage& m,
                                            size_t local) {
  const Candidate& lc = a.local_candidates[local];
  uint32_t priority = 0;
  if (auto p = read_priority(m))
    priority = *p;
  for (const auto& c : a.local_candidates) {
    if (c.candidate_type == CandidateType::Relay && c.resolved_addr.ip == d.peer_addr.ip) {
      // A check through one of our own relays: keep it in the relay class (type preference 0).
      priority &= 0x00FFFFFFu;
      if (priority == 0)
        priority = 1;
      break;
    }
  }
  CandidatePeerReflexiveConfig config;
  config.base.network = std::string(network_type_text(lc.network_type));
  config.base.address = d.peer_addr.ip.to_string();
  config.base.port = d.peer_addr.port;
  config.base.component = lc.component;
  config.base.priority = priority;
  auto c = new_candidate_peer_reflexive(std::move(config));
  if (!c) {
    KLOG_ERROR(kLog, fmt::format("[{}]: Failed to create new remote prflx candidate ({})",
                                 role_name(a), c.error().text));
    return Err{c.error()};
  }
  (void)ice_add_remote_candidate(a, d.now, std::move(c).value());
  KLOG_DEBUG(kLog, fmt::format("[{}]: adding a new peer-reflexive candidate: {} ", role_name(a),
                               d.peer_addr.to_string()));
  return Ok{};
}

}  // namespace

Result<void, IceError> ice_agent_handle_inbound(IceAgent& a, const InboundDatagram& d) {
  Result<void, IceError> result = Ok{};
  if (d.peer_addr.port == kMdnsPort) {
    mdns_path(a, d, result);
    return result;
  }
  auto local = ice_find_local_candidate(a, d.local_addr, d.transport == IceTransport::Tcp);
  if (!local) {
    KLOG_WARN(kLog,
              fmt::format("[{}]: Discarded message, not a valid local candidate from {}:{}",
                          role_name(a), ice_transport_text(d.transport), d.local_addr.to_string()));
    return Err{ice_error(IceErrorKind::ErrUnhandledStunpacket)};
  }
  if (!is_stun(d.payload)) {
    if (ice_find_remote_candidate(a, d.peer_addr)) {
      KLOG_WARN(kLog,
                fmt::format("[{}]: non-STUN traffic message from a valid remote candidate from {}",
                            role_name(a), d.peer_addr.to_string()));
    } else {
      KLOG_WARN(kLog, fmt::format("[{}]: Discarded message, not a valid remote candidate from {}",
                                  role_name(a), d.peer_addr.to_string()));
    }
    return Err{ice_error(IceErrorKind::ErrNonStunmessage)};
  }
  auto decoded = rtc::StunMessage::decode(d.payload);
  if (!decoded) {
    auto e = from_stun_error(decoded.error());
    KLOG_WARN(kLog, fmt::format("[{}]: Failed to handle decode ICE from {} to {}: {}", role_name(a),
                                d.local_addr.to_string(), d.peer_addr.to_string(), e.text));
    return Err{e};
  }
  const rtc::StunMessage& m = *decoded;
  if (m.method() != rtc::kMethodBinding || m.cls() == rtc::StunClass::ErrorResponse) {
    KLOG_TRACE(kLog,
               fmt::format("[{}]: unhandled STUN from {} to {} class({}) method({})", role_name(a),
                           d.peer_addr.to_string(), candidate_text(a.local_candidates[*local]),
                           rtc::stun_class_text(m.cls()), rtc::stun_method_text(m.method())));
    return Err{ice_error(IceErrorKind::ErrUnhandledStunpacket)};
  }
  if (!a.remote_credentials) {
    KLOG_DEBUG(kLog, fmt::format("[{}]: ufrag_pwd.remote_credentials.is_none", role_name(a)));
    return Err{ice_error(IceErrorKind::ErrPasswordEmpty)};
  }
  auto discard = [&](const IceError& e) {
    KLOG_WARN(kLog, fmt::format("[{}]: discard message from ({}), {}", role_name(a),
                                d.peer_addr.to_string(), e.text));
    return Err{e};
  };

  // Authentication first.
  if (m.cls() == rtc::StunClass::SuccessResponse) {
    if (auto ok = m.check_integrity(*a.crypto, as_bytes(a.remote_credentials->pwd)); !ok)
      return discard(from_stun_error(ok.error()));
  } else if (m.cls() == rtc::StunClass::Request) {
    std::string expected = a.ufrag_pwd.ufrag + ":" + a.remote_credentials->ufrag;
    auto user = rtc::read_text(m, rtc::kAttrUsername);
    if (!user)
      return discard(from_stun_error(user.error()));
    if (*user != expected)
      return discard(
          ice_error(IceErrorKind::ErrMismatchUsername,
                    fmt::format("username mismatch expected({}) actual({})", expected, *user)));
    if (auto ok = m.check_integrity(*a.crypto, as_bytes(a.ufrag_pwd.pwd)); !ok)
      return discard(from_stun_error(ok.error()));
  } else {
    // Indications (keepalives of other agents) carry no authentication: they change nothing.
    return Ok{};
  }

  if (auto r = resolve_role_conflict(a, d, m, *local); !r)
    return r;
  auto remote = ice_find_remote_candidate(a, d.peer_addr);

  if (m.cls() == rtc::StunClass::SuccessResponse) {
    if (!remote) {
      KLOG_WARN(kLog, fmt::format("[{}]: discard success message from ({}), no such remote",
                                  role_name(a), d.peer_addr.to_string()));
      return Err{ice_error(IceErrorKind::ErrUnhandledStunpacket)};
    }
    ice_handle_success_response(a, d.now, m, *local, *remote, d.peer_addr);
  } else {
    if (!remote) {
      if (auto r = learn_peer_reflexive(a, d, m, *local); !r)
        return r;
      remote = ice_find_remote_candidate(a, d.peer_addr);
    }
    KLOG_TRACE(kLog,
               fmt::format("[{}]: inbound STUN (Request) from {} to {}", role_name(a),
                           d.peer_addr.to_string(), candidate_text(a.local_candidates[*local])));
    if (remote)
      ice_handle_binding_request(a, d.now, m, *local, *remote);
  }
  // The remote candidate may have been forgotten (Failed) while handling.
  if (auto again = ice_find_remote_candidate(a, d.peer_addr))
    a.remote_candidates[*again].last_received = d.now;
  return Ok{};
}

void detail::drain_mdns_events(IceAgent& a) {
  if (!a.mdns)
    return;
  std::vector<Candidate> resolved;
  while (auto e = a.mdns->poll_event()) {
    auto it = a.mdns_queries.find(e->query_id);
    if (it == a.mdns_queries.end())
      continue;
    Candidate c = std::move(it->second);
    a.mdns_queries.erase(it);
    if (e->kind == MdnsEvent::Kind::QueryTimedOut) {
      KLOG_ERROR(kLog, fmt::format("mDNS Query {} timed out for {}", e->query_id, c.address));
      continue;
    }
    if (!candidate_set_ip(c, e->address))
      continue;
    KLOG_DEBUG(
        kLog,
        fmt::format("mDNS query id {} answered Candidate {} with resolved_addr {} is added into "
                    "remote candidates",
                    e->query_id, candidate_text(c), c.resolved_addr.to_string()));
    resolved.push_back(std::move(c));
  }
  if (!resolved.empty())
    ice_add_remote_candidates(a, std::move(resolved));
}

}  // namespace kestrovan::ice
