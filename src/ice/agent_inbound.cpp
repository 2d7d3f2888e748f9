// Inbound datagrams: dispatch, authentication, role conflicts (RFC 8445 section 7.3.1.1) and
// peer-reflexive candidates (section 7.3.1.3).
//
// Every binding request is authenticated (USERNAME, then MESSAGE-INTEGRITY with the local
// password) and every success response checked against the remote password before anything in
// it is acted on; the role-conflict attributes are read only after that, so a forged packet can
// neither flip the role nor make the agent answer with 487. Datagrams that are not authenticated
// STUN do not count as hearing from the far side.
//
// The far side's checks may come before its credentials (the offerer hears the answerer's checks
// before the answer reaches it; RFC 8445 section 7.3). Such a request is authenticated as far as
// the local credentials go (our half of USERNAME, MESSAGE-INTEGRITY with the local password),
// answered at once (a nomination waits: its answer depends on its pair) and kept; once the
// credentials come it is handled in full (the whole USERNAME checked again, role conflicts
// settled) without a second answer: peer-reflexive candidate, triggered check, nomination.
#include <fmt/format.h>

#include <algorithm>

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
// `answered`: the request has had its success response already (an early check), so no 487.
Result<void, IceError> resolve_role_conflict(IceAgent& a,
                                             const InboundDatagram& d,
                                             const rtc::StunMessage& m,
                                             size_t local,
                                             bool answered) {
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
      if (remote && !answered)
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
      if (remote && !answered)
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

Err<IceError> discard_message(const IceAgent& a, const InboundDatagram& d, const IceError& e) {
  KLOG_WARN(kLog, fmt::format("[{}]: discard message from ({}), {}", role_name(a),
                              d.peer_addr.to_string(), e.text));
  return Err{e};
}

// A request's USERNAME (the local username fragment, ":", the far side's, or any non-empty one
// while `remote_ufrag` is unknown) and its MESSAGE-INTEGRITY with the local password.
Result<void, IceError> authenticate_request(const IceAgent& a,
                                            const InboundDatagram& d,
                                            const rtc::StunMessage& m,
                                            std::optional<std::string_view> remote_ufrag) {
  const std::string ours = a.ufrag_pwd.ufrag + ":";
  auto user = rtc::read_text(m, rtc::kAttrUsername);
  if (!user)
    return discard_message(a, d, from_stun_error(user.error()));
  const bool matches = remote_ufrag ? *user == ours + std::string(*remote_ufrag)
                                    : user->starts_with(ours) && user->size() > ours.size();
  if (!matches) {
    const std::string expected = ours + (remote_ufrag ? std::string(*remote_ufrag) : "...");
    return discard_message(
        a, d,
        ice_error(IceErrorKind::ErrMismatchUsername,
                  fmt::format("username mismatch expected({}) actual({})", expected, *user)));
  }
  if (auto ok = m.check_integrity(*a.crypto, as_bytes(a.ufrag_pwd.pwd)); !ok)
    return discard_message(a, d, from_stun_error(ok.error()));
  return Ok{};
}

Result<void, IceError> handle_binding(IceAgent& a,
                                      const InboundDatagram& d,
                                      const rtc::StunMessage& m,
                                      size_t local,
                                      bool answered) {
  // Authentication first.
  if (m.cls() == rtc::StunClass::SuccessResponse) {
    if (auto ok = m.check_integrity(*a.crypto, as_bytes(a.remote_credentials->pwd)); !ok)
      return discard_message(a, d, from_stun_error(ok.error()));
  } else if (m.cls() == rtc::StunClass::Request) {
    if (auto ok = authenticate_request(a, d, m, a.remote_credentials->ufrag); !ok)
      return ok;
  } else {
    // Indications (keepalives of other agents) carry no authentication: they change nothing.
    return Ok{};
  }

  if (auto r = resolve_role_conflict(a, d, m, local, answered); !r)
    return r;
  auto remote = ice_find_remote_candidate(a, d.peer_addr);

  if (m.cls() == rtc::StunClass::SuccessResponse) {
    if (!remote) {
      KLOG_WARN(kLog, fmt::format("[{}]: discard success message from ({}), no such remote",
                                  role_name(a), d.peer_addr.to_string()));
      return Err{ice_error(IceErrorKind::ErrUnhandledStunpacket)};
    }
    ice_handle_success_response(a, d.now, m, local, *remote, d.peer_addr);
  } else {
    if (!remote) {
      if (auto r = learn_peer_reflexive(a, d, m, local); !r)
        return r;
      remote = ice_find_remote_candidate(a, d.peer_addr);
    }
    KLOG_TRACE(kLog,
               fmt::format("[{}]: inbound STUN (Request) from {} to {}", role_name(a),
                           d.peer_addr.to_string(), candidate_text(a.local_candidates[local])));
    if (remote)
      ice_handle_binding_request(a, d.now, m, local, *remote, answered);
  }
  // The remote candidate may have been forgotten (Failed) while handling.
  if (auto again = ice_find_remote_candidate(a, d.peer_addr))
    a.remote_candidates[*again].last_received = d.now;
  return Ok{};
}

// A binding message before the far side's credentials. A success response cannot be checked
// (nor can it answer anything: no check goes out without the credentials); an indication changes
// nothing; a request is checked on the local credentials, answered when that is safe now, and
// kept for the credentials.
Result<void, IceError> handle_early_binding(IceAgent& a,
                                            const InboundDatagram& d,
                                            const rtc::StunMessage& m,
                                            size_t local) {
  if (m.cls() == rtc::StunClass::SuccessResponse) {
    KLOG_DEBUG(kLog, fmt::format("[{}]: ufrag_pwd.remote_credentials.is_none", role_name(a)));
    return Err{ice_error(IceErrorKind::ErrPasswordEmpty)};
  }
  if (m.cls() != rtc::StunClass::Request)
    return Ok{};
  // Our half of USERNAME: the far side's half is checked once its credentials are known.
  if (auto ok = authenticate_request(a, d, m, std::nullopt); !ok)
    return ok;

  // The answer needs nothing of the far side's, and nothing of the role (which the start sets;
  // role conflicts are settled then). A nomination's answer depends on its pair's state: it waits.
  bool answer_now = !use_candidate_present(m);
  if (answer_now) {
    auto answer = detail::binding_success(a, m, d.peer_addr);
    if (!answer) {
      KLOG_WARN(kLog, fmt::format("[{}]: Failed to handle inbound ICE from: {} to: {} error: {}",
                                  role_name(a), candidate_text(a.local_candidates[local]),
                                  d.peer_addr.to_string(), "STUN message too large"));
      answer_now = false;
    } else {
      detail::queue_datagram_to(a, d.now, std::move(*answer), local, d.peer_addr);
    }
  }

  // One kept request a path: a later one (a retransmission or a new check) takes its place.
  EarlyCheck kept{d.local_addr, d.peer_addr, d.transport, {}, answer_now};
  kept.payload.assign(d.payload.begin(), d.payload.end());
  auto same_path = std::find_if(a.early_checks.begin(), a.early_checks.end(), [&](const auto& c) {
    return c.local_addr == d.local_addr && c.peer_addr == d.peer_addr && c.transport == d.transport;
  });
  if (same_path != a.early_checks.end()) {
    *same_path = std::move(kept);
  } else if (a.early_checks.size() < kMaxEarlyChecks) {
    a.early_checks.push_back(std::move(kept));
  } else {
    KLOG_DEBUG(kLog, fmt::format("[{}]: early binding request from {} not kept, {} kept already",
                                 role_name(a), d.peer_addr.to_string(), a.early_checks.size()));
    return Ok{};
  }
  KLOG_DEBUG(kLog, fmt::format("[{}]: binding request from {} before the remote credentials, {}",
                               role_name(a), d.peer_addr.to_string(),
                               answer_now ? "answered and kept" : "kept"));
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
  if (!a.remote_credentials)
    return handle_early_binding(a, d, m, *local);
  return handle_binding(a, d, m, *local, false);
}

void detail::replay_early_checks(IceAgent& a, SteadyTime now) {
  auto kept = std::move(a.early_checks);
  a.early_checks.clear();
  for (const auto& c : kept) {
    if (!a.remote_credentials)
      return;
    auto local = ice_find_local_candidate(a, c.local_addr, c.transport == IceTransport::Tcp);
    auto m = rtc::StunMessage::decode(c.payload);
    if (!local || !m)
      continue;
    KLOG_TRACE(kLog, fmt::format("[{}]: handling the binding request kept from {}", role_name(a),
                                 c.peer_addr.to_string()));
    (void)handle_binding(a, {now, c.local_addr, c.peer_addr, c.transport, c.payload}, *m, *local,
                         c.answered);
  }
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
