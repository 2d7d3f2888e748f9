// Creation, credentials, start and restart, role switch, connection state and pair selection.
#include "ice/agent.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "ice/address_class.h"

namespace kestrovan::ice {

using detail::kLog;
using detail::kLogPolicy;

std::string_view candidate_pair_state_text(CandidatePairState s) {
  switch (s) {
    case CandidatePairState::Waiting:
      return "waiting";
    case CandidatePairState::InProgress:
      return "in-progress";
    case CandidatePairState::Failed:
      return "failed";
    case CandidatePairState::Succeeded:
      return "succeeded";
    case CandidatePairState::Unspecified:
      break;
  }
  return "unspecified";
}

std::string_view ice_connection_state_text(IceConnectionState s) {
  switch (s) {
    case IceConnectionState::New:
      return "New";
    case IceConnectionState::Checking:
      return "Checking";
    case IceConnectionState::Connected:
      return "Connected";
    case IceConnectionState::Completed:
      return "Completed";
    case IceConnectionState::Failed:
      return "Failed";
    case IceConnectionState::Disconnected:
      return "Disconnected";
    case IceConnectionState::Closed:
      return "Closed";
    case IceConnectionState::Unspecified:
      break;
  }
  return "Unspecified";
}

std::string_view ice_transport_text(IceTransport t) {
  return t == IceTransport::Tcp ? "TCP" : "UDP";
}

uint64_t pair_priority(const CandidatePair& p) {
  uint64_t g = p.controlling ? p.local_priority : p.remote_priority;
  uint64_t d = p.controlling ? p.remote_priority : p.local_priority;
  return ((uint64_t{1} << 32) - 1) * std::min(g, d) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

std::string_view role_name(const IceAgent& a) {
  return a.is_controlling ? "controlling" : "controlled";
}

std::string ice_pair_text(const IceAgent& a, size_t pair) {
  if (pair >= a.pairs.size())
    return "?";
  const auto& p = a.pairs[pair];
  if (p.local >= a.local_candidates.size() || p.remote >= a.remote_candidates.size())
    return "?";
  return pair_class_text(a.local_candidates[p.local], a.remote_candidates[p.remote]);
}

std::string ice_pair_display(const IceAgent& a, size_t pair) {
  if (pair >= a.pairs.size())
    return "?";
  const auto& p = a.pairs[pair];
  return fmt::format("prio {} (local, prio {}) {} <-> {} (remote, prio {})", pair_priority(p),
                     p.local_priority, p.local, p.remote, p.remote_priority);
}

namespace {

void set_state_logged(IceAgent& a, std::optional<SteadyTime> now, IceConnectionState s) {
  KLOG_INFO(kLog, fmt::format("[{}]: Setting new connection state: {}", role_name(a),
                              ice_connection_state_text(s)));
  a.connection_state = s;
  if (now)
    a.events.push_back(
        {IceAgentEvent::Kind::ConnectionStateChanged, *now, s, {}, {}, a.is_controlling});
}

void clear_nomination_fields(IceAgent& a) {
  a.selected.reset();
  a.nominated.reset();
  a.nominated_at.reset();
  a.selected_at.reset();
  a.heard_since.reset();
  a.silent_since.reset();
  a.fast_checks = false;
}

}  // namespace

Result<std::unique_ptr<IceAgent>, IceError>
ice_agent_new(SteadyTime now, IceAgentConfig config, std::shared_ptr<rtc::CryptoProvider> crypto) {
  if (!crypto)
    crypto = rtc::openssl_crypto_provider();
  auto tie = generate_tie_breaker(*crypto);
  if (!tie)
    return Err{tie.error()};

  std::string name = config.multicast_dns_host_name.empty() ? generate_mdns_name()
                                                            : config.multicast_dns_host_name;
  if (name.size() < 6 || !name.ends_with(".local") ||
      std::count(name.begin(), name.end(), '.') != 1)
    return Err{ice_error(IceErrorKind::ErrInvalidMulticastDnsHostName)};

  auto a = std::make_unique<IceAgent>();
  a->crypto = crypto;
  a->tie_breaker = *tie;
  a->mdns_name = name;
  a->mdns_mode = config.multicast_dns_mode;
  a->mdns_local_ip = config.multicast_dns_local_ip;

  auto mdns = create_mdns(now, config.multicast_dns_mode, name, config.multicast_dns_local_ip,
                          config.multicast_dns_query_timeout, config.mdns_factory);
  if (mdns) {
    a->mdns = std::move(mdns).value();
  } else {
    KLOG_WARN(kLog, fmt::format("Failed to initialize mDNS {}: {}", name, mdns.error().text));
  }

  a->candidate_types =
      config.candidate_types.empty()
          ? std::vector<CandidateType>{CandidateType::Host, CandidateType::ServerReflexive,
                                       CandidateType::Relay}
          : config.candidate_types;
  if (config.lite &&
      (a->candidate_types.size() != 1 || a->candidate_types[0] != CandidateType::Host)) {
    (void)ice_agent_close(*a);
    return Err{ice_error(IceErrorKind::ErrLiteUsingNonHostCandidates)};
  }
  if (!config.urls.empty()) {
    bool needs =
        std::any_of(a->candidate_types.begin(), a->candidate_types.end(), [](CandidateType t) {
          return t == CandidateType::ServerReflexive || t == CandidateType::Relay;
        });
    if (!needs) {
      (void)ice_agent_close(*a);
      return Err{ice_error(IceErrorKind::ErrUselessUrlsProvided)};
    }
  }

  a->max_binding_requests = config.max_binding_requests.value_or(kDefaultMaxBindingRequests);
  a->host_acceptance_min_wait =
      config.host_acceptance_min_wait.value_or(kDefaultHostAcceptanceWait);
  a->srflx_acceptance_min_wait =
      config.srflx_acceptance_min_wait.value_or(kDefaultSrflxAcceptanceWait);
  a->prflx_acceptance_min_wait =
      config.prflx_acceptance_min_wait.value_or(kDefaultPrflxAcceptanceWait);
  a->relay_acceptance_min_wait =
      config.relay_acceptance_min_wait.value_or(kDefaultRelayAcceptanceWait);
  a->disconnected_timeout = config.disconnected_timeout.value_or(kDefaultDisconnectedTimeout);
  a->failed_timeout = config.failed_timeout.value_or(kDefaultFailedTimeout);
  a->keepalive_interval = config.keepalive_interval.value_or(kDefaultKeepaliveInterval);
  a->check_interval =
      config.check_interval == Duration::zero() ? kDefaultCheckInterval : config.check_interval;
  a->is_controlling = config.is_controlling;
  a->lite = config.lite;
  a->network_types = config.network_types;
  a->urls = config.urls;
  a->checks_began = a->last_keepalive = a->checking_started = a->last_checking_time = now;
  a->connection_state = a->last_connection_state = IceConnectionState::New;

  if (auto r = ice_set_local_credentials(*a, config.local_ufrag, config.local_pwd); !r) {
    (void)ice_agent_close(*a);
    return Err{r.error()};
  }
  ice_agent_restart(*a, now, false);
  return a;
}

Result<void, IceError> ice_set_local_credentials(IceAgent& a, std::string ufrag, std::string pwd) {
  if (ufrag.empty()) {
    auto r = generate_credential_letters(*a.crypto, 16);
    if (!r)
      return Err{r.error()};
    ufrag = *r;
  }
  if (pwd.empty()) {
    auto r = generate_credential_letters(*a.crypto, 32);
    if (!r)
      return Err{r.error()};
    pwd = *r;
  }
  if (ufrag.size() < 3)
    return Err{ice_error(IceErrorKind::ErrLocalUfragInsufficientBits)};
  if (pwd.size() < 16)
    return Err{ice_error(IceErrorKind::ErrLocalPwdInsufficientBits)};
  a.next_local_credentials = Credentials{std::move(ufrag), std::move(pwd)};
  return Ok{};
}

void ice_agent_restart(IceAgent& a, SteadyTime now, bool keep_local_candidates) {
  if (a.next_local_credentials) {
    a.ufrag_pwd = std::move(*a.next_local_credentials);
    a.next_local_credentials.reset();
  }
  a.remote_credentials.reset();
  a.pending_binding_requests.clear();
  a.early_checks.clear();
  a.pairs.clear();
  ice_set_selected_pair(a, now, std::nullopt);
  if (!keep_local_candidates)
    a.local_candidates.clear();
  a.remote_candidates.clear();
  clear_nomination_fields(a);
  if (a.is_controlling)
    a.checks_began = now;
  if (a.connection_state != IceConnectionState::New &&
      a.connection_state != IceConnectionState::Checking)
    set_state_logged(a, now, IceConnectionState::Checking);
}

Result<void, IceError> ice_agent_start(IceAgent& a,
                                       SteadyTime now,
                                       bool is_controlling,
                                       std::string remote_ufrag,
                                       std::string remote_pwd) {
  // The remote password is not logged.
  KLOG_DEBUG(kLog, fmt::format("Started agent: isControlling? {}, remoteUfrag: {}", is_controlling,
                               remote_ufrag));
  if (remote_ufrag.empty())
    return Err{ice_error(IceErrorKind::ErrRemoteUfragEmpty)};
  if (remote_pwd.empty())
    return Err{ice_error(IceErrorKind::ErrRemotePwdEmpty)};
  a.remote_credentials = Credentials{std::move(remote_ufrag), std::move(remote_pwd)};
  a.is_controlling = is_controlling;
  if (a.is_controlling) {
    a.nominated.reset();
    a.checks_began = now;
    a.nominated_at.reset();
    a.selected_at.reset();
    a.heard_since.reset();
    a.silent_since.reset();
    a.fast_checks = false;
  }
  if (a.connection_state != IceConnectionState::Checking)
    set_state_logged(a, now, IceConnectionState::Checking);
  a.check_now = true;
  detail::replay_early_checks(a, now);
  return Ok{};
}

Result<void, IceError> ice_set_remote_credentials(IceAgent& a, std::string ufrag, std::string pwd) {
  if (ufrag.empty())
    return Err{ice_error(IceErrorKind::ErrRemoteUfragEmpty)};
  if (pwd.empty())
    return Err{ice_error(IceErrorKind::ErrRemotePwdEmpty)};
  a.remote_credentials = Credentials{std::move(ufrag), std::move(pwd)};
  return Ok{};
}

void ice_switch_role(IceAgent& a, SteadyTime now) {
  a.is_controlling = !a.is_controlling;
  for (auto& p : a.pairs)
    p.controlling = a.is_controlling;
  a.nominated.reset();
  KLOG_INFO(kLog, fmt::format("[{}]: Role switched, recomputed {} candidate pair priorities",
                              role_name(a), a.pairs.size()));
  a.events.push_back({IceAgentEvent::Kind::RoleChanged, now, {}, {}, {}, a.is_controlling});
}

void ice_update_connection_state(IceAgent& a, std::optional<SteadyTime> now, IceConnectionState s) {
  if (a.connection_state == s)
    return;
  if (s == IceConnectionState::Failed) {
    detail::drop_candidates(a, now);
  }
  set_state_logged(a, now, s);
}

void detail::drop_candidates(IceAgent& a, std::optional<SteadyTime> now) {
  ice_set_selected_pair(a, now, std::nullopt);
  a.local_candidates.clear();
  a.remote_candidates.clear();
  a.pairs.clear();
  a.early_checks.clear();
  clear_nomination_fields(a);
}

void ice_set_selected_pair(IceAgent& a, std::optional<SteadyTime> now, std::optional<size_t> pair) {
  if (!pair) {
    if (a.selected)
      KLOG_INFO(kLogPolicy, fmt::format("[{}]: no pair selected any more (was {})", role_name(a),
                                        ice_pair_text(a, *a.selected)));
    a.selected.reset();
    return;
  }
  size_t p = *pair;
  CHECK(p < a.pairs.size());
  KLOG_TRACE(kLog, fmt::format("[{}]: Set selected candidate pair: {}", role_name(a),
                               ice_pair_display(a, p)));
  if (a.selected == p) {
    a.pairs[p].nominated = true;
  } else {
    KLOG_INFO(kLogPolicy,
              fmt::format("[{}]: selected the pair {}", role_name(a), ice_pair_text(a, p)));
    a.pairs[p].nominated = true;
    a.selected_at = now;
    a.nominated_at.reset();
    a.heard_since.reset();
    a.silent_since.reset();
    a.fast_checks = now.has_value();
  }
  a.selected = p;
  if (a.connection_state != IceConnectionState::Connected)
    set_state_logged(a, now, IceConnectionState::Connected);
  if (now) {
    IceAgentEvent e{IceAgentEvent::Kind::SelectedPairChanged, *now, {}, {}, {}, a.is_controlling};
    e.local = a.local_candidates[a.pairs[p].local];
    e.remote = a.remote_candidates[a.pairs[p].remote];
    a.events.push_back(std::move(e));
  }
}

SteadyTime detail::recent_bound(const IceAgent& a, SteadyTime now) {
  Duration back = a.check_interval * 5;
  if (now.time_since_epoch() < back)
    return a.checks_began;
  return now - back;
}

}  // namespace kestrovan::ice
