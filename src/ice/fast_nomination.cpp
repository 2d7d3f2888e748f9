// Which pair the controlling side may nominate, and when: acceptance waits by candidate type, the
// relayed-pair test, the nomination search and the direct upgrade of a relayed selection.
#include <fmt/format.h>

#include "base/log.h"
#include "ice/agent.h"

namespace kestrovan::ice {

namespace {
constexpr uint32_t kRelayPreferenceBound = 1u << 24;  // priorities below carry type preference 0
}

bool pair_is_relayed(const IceAgent& a, size_t pair) {
  const auto& p = a.pairs[pair];
  return candidate_is_relayed(a.local_candidates[p.local]) ||
         candidate_is_relayed(a.remote_candidates[p.remote]);
}

bool is_nominatable(const IceAgent& a, SteadyTime now, size_t candidate, bool local) {
  const Candidate& c = local ? a.local_candidates[candidate] : a.remote_candidates[candidate];
  Duration wait;
  switch (c.candidate_type) {
    case CandidateType::Host:
      wait = a.host_acceptance_min_wait;
      break;
    case CandidateType::ServerReflexive:
      wait = a.srflx_acceptance_min_wait;
      break;
    case CandidateType::PeerReflexive:
      wait = candidate_priority(c) < kRelayPreferenceBound ? a.relay_acceptance_min_wait
                                                           : a.prflx_acceptance_min_wait;
      break;
    case CandidateType::Relay:
      wait = a.relay_acceptance_min_wait;
      break;
    case CandidateType::Unspecified:
    default:
      KLOG_ERROR(detail::kLog, fmt::format("is_nominatable invalid candidate type {}",
                                           candidate_type_text(c.candidate_type)));
      return false;
  }
  Duration since = now > a.checks_began ? now - a.checks_began : Duration::zero();
  return since > wait;
}

std::optional<size_t> ice_find_nominatable_pair(const IceAgent& a, bool exclude, size_t excluded) {
  std::optional<size_t> best;
  for (size_t i = 0; i < a.pairs.size(); ++i) {
    if (exclude && i == excluded)
      continue;
    const auto& p = a.pairs[i];
    if (p.state != CandidatePairState::Succeeded || p.set_aside)
      continue;
    if (a.heard_since && (!p.last_heard || *p.last_heard < *a.heard_since))
      continue;
    if (!best || pair_priority(p) >= pair_priority(a.pairs[*best]))
      best = i;
  }
  return best;
}

std::optional<size_t> ice_find_direct_upgrade(const IceAgent& a, size_t selected, SteadyTime now) {
  SteadyTime bound = detail::recent_bound(a, now);
  uint64_t selected_priority = pair_priority(a.pairs[selected]);
  std::optional<size_t> best;
  for (size_t i = 0; i < a.pairs.size(); ++i) {
    const auto& p = a.pairs[i];
    if (pair_is_relayed(a, i))
      continue;
    if (p.state != CandidatePairState::Succeeded || p.set_aside)
      continue;
    if (a.heard_since && (!p.last_heard || *p.last_heard < *a.heard_since))
      continue;
    if (pair_priority(p) <= selected_priority)
      continue;
    if (!p.last_heard || *p.last_heard < bound)
      continue;
    if (!best || pair_priority(p) >= pair_priority(a.pairs[*best]))
      best = i;
  }
  return best;
}

}  // namespace kestrovan::ice
