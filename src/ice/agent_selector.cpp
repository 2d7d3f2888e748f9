// The selector: contact steps by role, checks and nominations, the handling of binding requests
// and success responses, the nomination answer check and the silence watch (RFC 8445 sections
// 7.2.5 and 8.1).
#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "ice/agent.h"

namespace kestrovan::ice {

using detail::kLog;
using detail::kLogPolicy;

namespace {

constexpr Duration kAnswerFloor = std::chrono::milliseconds(500);
constexpr Duration kSilenceFloor = std::chrono::seconds(1);

long long whole_ms(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

bool recent_selection(const IceAgent& a, SteadyTime now) {
  return a.selected_at && std::chrono::duration_cast<std::chrono::seconds>(now - *a.selected_at) <
                              kSelectionWatchWindow;
}

// Builds and sends a binding request on (local, remote); USE-CANDIDATE when nominating.
void send_check(IceAgent& a,
                SteadyTime now,
                size_t local,
                size_t remote,
                bool nominate,
                uint32_t priority) {
  if (!a.remote_credentials) {
    KLOG_ERROR(kLog, "ufrag_pwd.remote_credentials is none");
    return;
  }
  auto id = rtc::TransactionId::random(*a.crypto);
  if (!id) {
    KLOG_ERROR(kLog, fmt::format("{}", ice_error(IceErrorKind::Crypto, id.error()).text));
    return;
  }
  rtc::StunMessage m(rtc::kMethodBinding, rtc::StunClass::Request, *id);
  bool ok =
      m.add_text(rtc::kAttrUsername, a.remote_credentials->ufrag + ":" + a.ufrag_pwd.ufrag).ok();
  if (nominate)
    ok = ok && add_use_candidate(m).ok();
  if (a.is_controlling || nominate) {
    ok = ok && add_ice_controlling(m, a.tie_breaker).ok();
  } else {
    ok = ok && add_ice_controlled(m, a.tie_breaker).ok();
  }
  ok = ok && add_priority(m, priority).ok();
  ok = ok && m.add_message_integrity(*a.crypto, as_bytes(a.remote_credentials->pwd)).ok();
  ok = ok && m.add_fingerprint().ok();
  if (!ok) {
    KLOG_ERROR(kLog, "STUN message too large");
    return;
  }
  if (nominate)
    KLOG_TRACE(kLog, fmt::format("ping STUN (nominate candidate pair from {} to {}",
                                 candidate_text(a.local_candidates[local]),
                                 candidate_text(a.remote_candidates[remote])));
  ice_send_binding_request(a, now, m, local, remote);
}

void ping_by_role(IceAgent& a, SteadyTime now, size_t pair) {
  KLOG_TRACE(kLog, fmt::format("[{}]: ping_candidate", role_name(a)));
  ping_candidate(a, now, a.pairs[pair].local, a.pairs[pair].remote);
}

void give_up_heard_since(IceAgent& a, SteadyTime now) {
  a.heard_since = detail::recent_bound(a, now);
}

}  // namespace

void ping_candidate(IceAgent& a, SteadyTime now, size_t local, size_t remote) {
  send_check(a, now, local, remote, false, candidate_priority(a.local_candidates[local]));
}

void ice_send_nomination(IceAgent& a, SteadyTime now, size_t pair) {
  send_check(a, now, a.pairs[pair].local, a.pairs[pair].remote, true, a.pairs[pair].local_priority);
}

void ice_nominate_pair(IceAgent& a, SteadyTime now, size_t pair) {
  auto& p = a.pairs[pair];
  p.nominated = true;
  p.binding_request_count = 1;
  a.nominated = pair;
  a.nominated_at = now;
  a.fast_checks = true;
  if (a.selected) {
    KLOG_INFO(kLogPolicy, fmt::format("[{}]: renominating (was {}): the pair {}", role_name(a),
                                      ice_pair_text(a, *a.selected), ice_pair_text(a, pair)));
  } else {
    KLOG_INFO(kLogPolicy,
              fmt::format("[{}]: nominating the pair {}", role_name(a), ice_pair_text(a, pair)));
  }
  ice_send_nomination(a, now, pair);
}

void ice_controlled_contact(IceAgent& a, SteadyTime now) {
  if (a.lite) {
    ice_validate_selected_pair(a, now);
    return;
  }
  if (!a.selected) {
    pingAllCandidates(a, now);
    return;
  }
  if (ice_validate_selected_pair(a, now))
    ice_check_keepalive(a, now);
  pingAllCandidates(a, now);
  a.fast_checks = std::any_of(a.pairs.begin(), a.pairs.end(), [](const CandidatePair& p) {
    return p.state == CandidatePairState::Waiting || p.state == CandidatePairState::InProgress;
  });
}

bool ice_check_nomination_answer(IceAgent& a, SteadyTime now) {
  if (!a.nominated || a.nominated == a.selected)
    return false;
  if (!a.nominated_at)
    a.nominated_at = now;
  Duration waited = now - *a.nominated_at;
  size_t n = *a.nominated;
  Duration limit_a = std::max(a.check_interval * a.max_binding_requests, kAnswerFloor);
  Duration limit_b = std::max(a.pairs[n].current_rtt * 4, kAnswerFloor);
  if (waited <= std::min(limit_a, limit_b))
    return false;
  auto& p = a.pairs[n];
  p.state = CandidatePairState::Failed;
  p.nominated = false;
  p.set_aside = true;
  a.nominated = a.selected;
  a.nominated_at.reset();
  give_up_heard_since(a, now);
  KLOG_WARN(kLogPolicy,
            fmt::format("[{}]: the nominated pair {} got no answer to its nomination in {} ms: it "
                        "failed, and another that answers is nominated",
                        role_name(a), ice_pair_text(a, n), whole_ms(waited)));
  ice_recheck_succeeded_pairs(a, now, true);
  return true;
}

void ice_recheck_succeeded_pairs(IceAgent& a, SteadyTime now, bool force) {
  std::vector<size_t> collected;
  for (size_t i = 0; i < a.pairs.size(); ++i) {
    const auto& p = a.pairs[i];
    if (p.state != CandidatePairState::Succeeded || p.set_aside)
      continue;
    if (a.nominated == i || a.selected == i)
      continue;
    if (force || !p.last_request_sent || now - *p.last_request_sent >= a.check_interval * 4)
      collected.push_back(i);
  }
  for (size_t i : collected)
    ping_by_role(a, now, i);
}

void ice_controlling_contact(IceAgent& a, SteadyTime now) {
  if (a.lite)
    KLOG_TRACE(kLog, "now falling back to full agent");
  if (!a.selected) {
    if (a.nominated) {
      bool gave_up = ice_check_nomination_answer(a, now);
      if (gave_up || !a.nominated) {
        pingAllCandidates(a, now);
      } else {
        ice_send_nomination(a, now, *a.nominated);
        pingAllCandidates(a, now);
      }
    } else {
      auto best = ice_find_nominatable_pair(a, false, 0);
      if (best && is_nominatable(a, now, a.pairs[*best].local, true) &&
          is_nominatable(a, now, a.pairs[*best].remote, false)) {
        KLOG_TRACE(kLog, fmt::format("Nominatable pair found, nominating ({}, {})",
                                     candidate_text(a.local_candidates[a.pairs[*best].local]),
                                     candidate_text(a.remote_candidates[a.pairs[*best].remote])));
        ice_nominate_pair(a, now, *best);
      } else {
        pingAllCandidates(a, now);
      }
    }
    ice_recheck_succeeded_pairs(a, now, false);
    return;
  }

  if (ice_validate_selected_pair(a, now))
    ice_check_keepalive(a, now);
  if (!a.selected)
    return;
  size_t s = *a.selected;
  bool recent = recent_selection(a, now);
  const auto& sp = a.pairs[s];
  SteadyTime heard = sp.last_heard ? *sp.last_heard : a.selected_at.value_or(a.checks_began);
  Duration silence = now > heard ? now - heard : Duration::zero();
  Duration limit = std::max(sp.current_rtt * 4, kSilenceFloor);
  bool silent = silence > limit;

  if (recent) {
    bool broad = silent || !pair_is_relayed(a, s);
    std::vector<size_t> collected;
    for (size_t i = 0; i < a.pairs.size(); ++i) {
      if (i == s)
        continue;
      auto& p = a.pairs[i];
      if (p.set_aside)
        continue;
      if (p.state == CandidatePairState::Waiting || p.state == CandidatePairState::InProgress) {
        if (p.binding_request_count > a.max_binding_requests) {
          p.state = CandidatePairState::Failed;
        } else {
          p.state = CandidatePairState::InProgress;
          ++p.binding_request_count;
          collected.push_back(i);
        }
      } else if (!broad && p.state == CandidatePairState::Succeeded && !pair_is_relayed(a, i) &&
                 (!p.last_request_sent || now - *p.last_request_sent >= a.check_interval * 4)) {
        collected.push_back(i);
      }
    }
    for (size_t i : collected)
      ping_by_role(a, now, i);
  }

  if (a.nominated && *a.nominated != s) {
    if (!ice_check_nomination_answer(a, now) && a.nominated && *a.nominated != s)
      ice_send_nomination(a, now, *a.nominated);
    ice_recheck_succeeded_pairs(a, now, false);
  } else if (silent && recent) {
    bool first = !a.silent_since;
    if (first) {
      a.silent_since = now;
      give_up_heard_since(a, now);
      KLOG_WARN(kLogPolicy,
                fmt::format("[{}]: the selected pair {} has not been heard for {} ms: another that "
                            "answers is nominated",
                            role_name(a), ice_pair_text(a, s), whole_ms(silence)));
    }
    ice_recheck_succeeded_pairs(a, now, first);
    if (auto other = ice_find_nominatable_pair(a, true, s)) {
      a.pairs[s].set_aside = true;
      ice_nominate_pair(a, now, *other);
    }
  } else if (!silent) {
    bool was = a.silent_since.has_value();
    a.silent_since.reset();
    if (was) {
      a.heard_since.reset();
      a.pairs[s].set_aside = false;
      KLOG_INFO(kLogPolicy, fmt::format("[{}]: the selected pair {} is heard again", role_name(a),
                                        ice_pair_text(a, s)));
    }
    if (recent && pair_is_relayed(a, s)) {
      if (auto up = ice_find_direct_upgrade(a, s, now))
        ice_nominate_pair(a, now, *up);
    }
  }
  if (recent) {
    a.fast_checks = true;
  } else {
    a.fast_checks = !a.nominated || *a.nominated != s;
  }
}

void ice_handle_binding_request(IceAgent& a,
                                SteadyTime now,
                                const rtc::StunMessage& m,
                                size_t local,
                                size_t remote,
                                bool answered) {
  auto answer = [&] {
    if (!answered)
      ice_send_binding_success(a, now, m, local, remote);
  };
  if (!a.is_controlling) {
    auto p = ice_find_pair(a, local, remote);
    if (!p) {
      ice_add_pair(a, local, remote);
      p = ice_find_pair(a, local, remote);
    }
    if (!p)
      return;
    ++a.pairs[*p].requests_received;
    if (use_candidate_present(m)) {
      if (a.pairs[*p].state == CandidatePairState::Succeeded) {
        if (a.selected != *p)
          ice_set_selected_pair(a, now, *p);
        answer();
      } else {
        ping_by_role(a, now, *p);
      }
    } else {
      answer();
      ping_by_role(a, now, *p);
    }
    return;
  }

  answer();
  KLOG_TRACE(kLog, "controllingSelector: sendBindingSuccess");
  auto p = ice_find_pair(a, local, remote);
  if (!p) {
    KLOG_TRACE(kLog, "controllingSelector: addPair");
    ice_add_pair(a, local, remote);
    p = ice_find_pair(a, local, remote);
    if (!p)
      return;
    ++a.pairs[*p].requests_received;
    if (a.pairs[*p].state != CandidatePairState::Succeeded) {
      a.pairs[*p].state = CandidatePairState::InProgress;
      a.pairs[*p].binding_request_count = 1;
      ping_candidate(a, now, local, remote);
    }
    return;
  }
  auto& pair = a.pairs[*p];
  ++pair.requests_received;
  pair.last_heard = now;
  if (pair.state != CandidatePairState::Succeeded) {
    pair.state = CandidatePairState::InProgress;
    pair.binding_request_count = 1;
    ping_candidate(a, now, local, remote);
  }
  KLOG_TRACE(kLog, fmt::format("controllingSelector: after findPair {}, p.state: {}, {}",
                               ice_pair_display(a, *p),
                               candidate_pair_state_text(a.pairs[*p].state), !a.nominated));
  if (a.pairs[*p].state != CandidatePairState::Succeeded || a.nominated || a.selected)
    return;
  std::optional<size_t> best;
  for (size_t i = 0; i < a.pairs.size(); ++i) {
    if (a.pairs[i].state == CandidatePairState::Failed)
      continue;
    if (!best || pair_priority(a.pairs[i]) > pair_priority(a.pairs[*best]))
      best = i;
  }
  if (!best) {
    KLOG_TRACE(kLog, "No best pair available");
    return;
  }
  KLOG_TRACE(kLog, fmt::format("controllingSelector: getBestAvailableCandidatePair {}", *best));
  const auto& bp = a.pairs[*best];
  if (*best == *p && bp.state == CandidatePairState::Succeeded && !bp.set_aside &&
      (!a.heard_since || (bp.last_heard && *bp.last_heard >= *a.heard_since)) &&
      is_nominatable(a, now, bp.local, true) && is_nominatable(a, now, bp.remote, false)) {
    KLOG_TRACE(
        kLog, fmt::format(
                  "The candidate ({}, {}) is the best candidate available, marking it as nominated",
                  bp.local, bp.remote));
    ice_nominate_pair(a, now, *best);
  }
}

void ice_handle_success_response(IceAgent& a,
                                 SteadyTime now,
                                 const rtc::StunMessage& m,
                                 size_t local,
                                 size_t remote,
                                 const SocketAddress& source) {
  ice_expire_binding_requests(a, now);
  auto it = std::find_if(
      a.pending_binding_requests.begin(), a.pending_binding_requests.end(),
      [&](const PendingBindingRequest& r) { return r.transaction_id == m.transaction_id(); });
  if (it == a.pending_binding_requests.end()) {
    KLOG_WARN(kLog,
              fmt::format("discard message from ({}), unknown TransactionID 0x{}",
                          candidate_text(a.remote_candidates[remote]), m.transaction_id().hex()));
    return;
  }
  PendingBindingRequest req = *it;
  a.pending_binding_requests.erase(it);
  if (!(req.destination == source)) {
    KLOG_DEBUG(kLog,
               fmt::format("discard message: transaction source and destination does not match "
                           "expected({}), actual({})",
                           req.destination.to_string(), source.to_string()));
    return;
  }
  KLOG_TRACE(kLog, fmt::format("inbound STUN (SuccessResponse) from {} to {}",
                               candidate_text(a.remote_candidates[remote]),
                               candidate_text(a.local_candidates[local])));
  auto p = ice_find_pair(a, local, remote);
  if (!p) {
    KLOG_ERROR(kLog, "Success response from invalid candidate pair");
    return;
  }
  Duration rtt = now - req.timestamp;
  auto& pair = a.pairs[*p];
  if (!a.is_controlling) {
    pair.state = CandidatePairState::Succeeded;
    pair.last_heard = now;
    pair_record_rtt(pair, rtt);
    KLOG_TRACE(
        kLog,
        fmt::format("Found valid candidate pair: {} (local_addr {} <-> remote_addr {}), rtt: {}ms",
                    ice_pair_display(a, *p), a.local_candidates[local].resolved_addr.to_string(),
                    a.remote_candidates[remote].resolved_addr.to_string(), whole_ms(rtt)));
    return;
  }
  pair.last_heard = now;
  // A pair set aside after a nomination that went unanswered is heard again: it may be nominated
  // again (the selected pair's own silence ends in the contact step, with its log).
  if (pair.set_aside && a.selected != *p)
    pair.set_aside = false;
  if (pair.responses_received == 0)
    KLOG_INFO(kLogPolicy,
              fmt::format("[{}]: the pair {} answered in {} ms, {} ms after the checks began",
                          role_name(a), ice_pair_text(a, *p), whole_ms(rtt),
                          whole_ms(now - a.checks_began)));
  pair.state = CandidatePairState::Succeeded;
  pair_record_rtt(pair, rtt);
  bool none_selected = !a.selected;
  KLOG_TRACE(
      kLog,
      fmt::format("Found valid candidate pair: {} (local_addr {} <-> remote_addr {}), p.state: {}, "
                  "isUseCandidate: {}, {}, rtt: {}ms",
                  ice_pair_display(a, *p), a.local_candidates[local].resolved_addr.to_string(),
                  a.remote_candidates[remote].resolved_addr.to_string(),
                  candidate_pair_state_text(pair.state), req.is_use_candidate, none_selected,
                  whole_ms(rtt)));
  if (req.is_use_candidate && (none_selected || (a.nominated == *p && a.selected != *p))) {
    a.nominated = *p;
    a.pairs[*p].set_aside = false;
    ice_set_selected_pair(a, now, *p);
  }
}

}  // namespace kestrovan::ice
