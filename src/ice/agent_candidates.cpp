// Candidates entering the agent and the pairs they form (RFC 8445 section 6.1.2).
#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "ice/address_class.h"
#include "ice/agent.h"

namespace kestrovan::ice {

using detail::kLog;
using detail::kLogPolicy;

namespace {

template <class T, class F>
std::string bracket_list(const std::vector<T>& list, F name) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i)
      out += ", ";
    out += name(list[i]);
  }
  return out + "]";
}

bool compatible(const Candidate& local, const Candidate& remote) {
  if (local.network_type != remote.network_type)
    return false;
  switch (local.tcp_type) {
    case TcpType::Active:
      return remote.tcp_type == TcpType::Passive;
    case TcpType::Passive:
      return remote.tcp_type == TcpType::Active;
    case TcpType::SimultaneousOpen:
      return remote.tcp_type == TcpType::SimultaneousOpen;
    case TcpType::Unspecified:
      return remote.tcp_type == TcpType::Unspecified;
  }
  return false;
}

bool network_allowed(const IceAgent& a, NetworkType t) {
  return a.network_types.empty() ||
         std::find(a.network_types.begin(), a.network_types.end(), t) != a.network_types.end();
}

}  // namespace

void ice_add_pair(IceAgent& a, size_t local, size_t remote) {
  if (a.pairs.size() >= kMaxCandidatePairs) {
    KLOG_WARN(kLog, fmt::format("[{}]: candidate pair limit of {} reached, pair not added",
                                role_name(a), kMaxCandidatePairs));
    return;
  }
  CandidatePair p;
  p.local = local;
  p.remote = remote;
  p.local_priority = candidate_priority(a.local_candidates[local]);
  p.remote_priority = candidate_priority(a.remote_candidates[remote]);
  p.controlling = a.is_controlling;
  a.pairs.push_back(p);
}

std::optional<size_t> ice_find_pair(const IceAgent& a, size_t local, size_t remote) {
  for (size_t i = 0; i < a.pairs.size(); ++i)
    if (a.pairs[i].local == local && a.pairs[i].remote == remote)
      return i;
  return std::nullopt;
}

Result<bool, IceError> ice_add_local_candidate(IceAgent& a, SteadyTime, Candidate c) {
  if (!network_allowed(a, c.network_type)) {
    KLOG_DEBUG(
        kLog,
        fmt::format(
            "Ignoring local candidate with network type {} (not in configured network types: {})",
            network_type_name(c.network_type), bracket_list(a.network_types, network_type_name)));
    return false;
  }
  if (std::find(a.candidate_types.begin(), a.candidate_types.end(), c.candidate_type) ==
      a.candidate_types.end()) {
    KLOG_DEBUG(
        kLog,
        fmt::format("Ignoring local candidate with type {} (not in configured candidate types: {})",
                    candidate_type_name(c.candidate_type),
                    bracket_list(a.candidate_types, candidate_type_name)));
    return false;
  }
  if (c.candidate_type == CandidateType::Host && c.network_type == NetworkType::Udp4 &&
      a.mdns_mode == MdnsMode::QueryAndGather && a.mdns_local_ip &&
      *a.mdns_local_ip == c.resolved_addr.ip) {
    KLOG_TRACE(kLog,
               fmt::format("mDNS hides local ip {} with local name {}", c.address, a.mdns_name));
    c.address = a.mdns_name;
  }
  for (const auto& existing : a.local_candidates)
    if (candidate_equal(existing, c))
      return false;
  a.local_candidates.push_back(std::move(c));
  size_t li = a.local_candidates.size() - 1;
  for (size_t ri = 0; ri < a.remote_candidates.size(); ++ri)
    if (compatible(a.local_candidates[li], a.remote_candidates[ri]))
      ice_add_pair(a, li, ri);
  a.check_now = true;
  return true;
}

Result<bool, IceError> ice_add_remote_candidate(IceAgent& a, SteadyTime now, Candidate c) {
  if (!network_allowed(a, c.network_type)) {
    KLOG_DEBUG(
        kLog,
        fmt::format(
            "Ignoring remote candidate with network type {} (not in configured network types: {})",
            network_type_name(c.network_type), bracket_list(a.network_types, network_type_name)));
    return false;
  }
  if (c.tcp_type == TcpType::Active) {
    KLOG_DEBUG(kLog, fmt::format("Ignoring remote candidate with tcptype active: {}", c.address));
    return false;
  }
  if (c.candidate_type == CandidateType::Host && c.address.size() >= 6 &&
      c.address.ends_with(".local")) {
    if (a.mdns_mode == MdnsMode::Disabled) {
      KLOG_WARN(kLog,
                fmt::format("remote mDNS candidate added, but mDNS is disabled: ({})", c.address));
      return false;
    }
    if (!a.mdns)
      return false;
    if (a.mdns_queries.size() >= kMaxRemoteCandidates)
      return false;
    uint64_t id = a.mdns->query(c.address, now);
    a.mdns_queries[id] = std::move(c);
    return false;
  }
  std::vector<Candidate> list;
  list.push_back(std::move(c));
  ice_add_remote_candidates(a, std::move(list));
  return true;
}

void ice_add_remote_candidates(IceAgent& a, std::vector<Candidate> list) {
  for (auto& c : list) {
    if (c.candidate_type != CandidateType::PeerReflexive) {
      auto prflx = std::find_if(
          a.remote_candidates.begin(), a.remote_candidates.end(), [&](const Candidate& r) {
            return r.candidate_type == CandidateType::PeerReflexive &&
                   r.resolved_addr == c.resolved_addr && r.network_type == c.network_type;
          });
      if (prflx != a.remote_candidates.end()) {
        size_t index = static_cast<size_t>(prflx - a.remote_candidates.begin());
        KLOG_INFO(
            kLogPolicy,
            fmt::format("[{}]: a candidate of the far side, {}, first heard of as peer-reflexive",
                        role_name(a), candidate_class_text(c)));
        uint32_t priority = candidate_priority(c);
        for (auto& p : a.pairs)
          if (p.remote == index)
            p.remote_priority = priority;
        *prflx = c;
        // Its pairs may be nominatable now (a host candidate waits less than a peer-reflexive
        // one): the next contact step is due at once, not a check interval later.
        a.check_now = true;
        continue;
      }
    }
    if (std::any_of(a.remote_candidates.begin(), a.remote_candidates.end(),
                    [&](const Candidate& r) { return candidate_equal(r, c); }))
      continue;
    if (a.remote_candidates.size() >= kMaxRemoteCandidates) {
      KLOG_WARN(kLog, fmt::format("[{}]: remote candidate limit of {} reached, {} dropped",
                                  role_name(a), kMaxRemoteCandidates, candidate_text(c)));
      continue;
    }
    a.remote_candidates.push_back(std::move(c));
    size_t ri = a.remote_candidates.size() - 1;
    for (size_t li = 0; li < a.local_candidates.size(); ++li)
      if (compatible(a.local_candidates[li], a.remote_candidates[ri]))
        ice_add_pair(a, li, ri);
    a.check_now = true;
  }
}

std::optional<size_t> ice_find_local_candidate(const IceAgent& a,
                                               const SocketAddress& local,
                                               bool over_tcp) {
  for (size_t i = 0; i < a.local_candidates.size(); ++i) {
    const auto& c = a.local_candidates[i];
    if (network_type_is_tcp(c.network_type) != over_tcp)
      continue;
    if (over_tcp && c.tcp_type == TcpType::Active) {
      if (c.resolved_addr.ip == local.ip)
        return i;
      continue;
    }
    if (c.resolved_addr == local)
      return i;
    if (c.related_address && c.related_address->address == local.ip.to_string() &&
        c.related_address->port == local.port)
      return i;
  }
  return std::nullopt;
}

std::optional<size_t> ice_find_remote_candidate(const IceAgent& a, const SocketAddress& source) {
  for (size_t i = 0; i < a.remote_candidates.size(); ++i)
    if (a.remote_candidates[i].resolved_addr == source)
      return i;
  return std::nullopt;
}

}  // namespace kestrovan::ice
