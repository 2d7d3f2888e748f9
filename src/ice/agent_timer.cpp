// The timer step, the output queues, close, and the pair statistics.
#include "ice/agent.h"

namespace kestrovan::ice {

namespace {

Duration tick_interval(const IceAgent& a) {
  Duration tick = kDefaultCheckInterval;
  auto consider = [&](Duration d) {
    if (d != Duration::zero() && d < tick)
      tick = d;
  };
  switch (a.last_connection_state) {
    case IceConnectionState::New:
    case IceConnectionState::Checking:
      consider(a.check_interval);
      break;
    case IceConnectionState::Connected:
    case IceConnectionState::Disconnected:
      consider(a.fast_checks ? a.check_interval : a.keepalive_interval);
      break;
    default:
      break;
  }
  consider(a.disconnected_timeout);
  consider(a.failed_timeout);
  return tick;
}

}  // namespace

std::optional<OutboundDatagram> ice_agent_poll_datagram(IceAgent& a) {
  if (a.mdns) {
    while (auto t = a.mdns->poll_transmit())
      a.outbound.push_back(
          {SteadyTime{}, t->local, t->peer, IceTransport::Udp, std::move(t->payload)});
  }
  if (a.outbound.empty())
    return std::nullopt;
  auto d = std::move(a.outbound.front());
  a.outbound.pop_front();
  return d;
}

std::optional<IceAgentEvent> ice_agent_poll_event(IceAgent& a) {
  if (a.events.empty())
    return std::nullopt;
  auto e = std::move(a.events.front());
  a.events.pop_front();
  return e;
}

std::optional<SteadyTime> ice_agent_poll_timeout(const IceAgent& a) {
  std::optional<SteadyTime> own;
  if (a.remote_credentials && a.connection_state != IceConnectionState::Failed &&
      a.connection_state != IceConnectionState::Closed)
    own = a.check_now ? a.last_checking_time : a.last_checking_time + tick_interval(a);
  std::optional<SteadyTime> mdns = a.mdns ? a.mdns->poll_timeout() : std::nullopt;
  if (own && mdns)
    return std::min(*own, *mdns);
  return own ? own : mdns;
}

void ice_agent_handle_timeout(IceAgent& a, SteadyTime now) {
  if (a.mdns) {
    (void)a.mdns->handle_timeout(now);
    detail::drain_mdns_events(a);
  }
  if (!a.remote_credentials)
    return;
  if (!a.check_now && now < a.last_checking_time + tick_interval(a))
    return;
  a.check_now = false;
  if (a.connection_state == IceConnectionState::Checking) {
    if (a.last_connection_state != IceConnectionState::Checking)
      a.checking_started = now;
    if (a.failed_timeout != Duration::zero() &&
        now - a.checking_started > a.disconnected_timeout + a.failed_timeout) {
      ice_update_connection_state(a, now, IceConnectionState::Failed);
      a.last_connection_state = a.connection_state;
      return;
    }
  }
  if (a.connection_state == IceConnectionState::Failed) {
    a.last_connection_state = a.connection_state;
    return;
  }
  if (a.is_controlling) {
    ice_controlling_contact(a, now);
  } else {
    ice_controlled_contact(a, now);
  }
  a.last_connection_state = a.connection_state;
  a.last_checking_time = now;
}

Result<void, IceError> ice_agent_close(IceAgent& a) {
  detail::drop_candidates(a, std::nullopt);
  ice_update_connection_state(a, std::nullopt, IceConnectionState::Closed);
  if (a.mdns) {
    auto r = a.mdns->close();
    a.mdns.reset();
    return r;
  }
  return Ok{};
}

std::vector<IcePairStats> ice_pair_stats(const IceAgent& a, SteadyTime now) {
  auto seconds = [](Duration d) {
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
    return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
  };
  std::vector<IcePairStats> out;
  for (const auto& p : a.pairs) {
    IcePairStats s;
    s.timestamp = s.last_packet_sent_timestamp = s.last_packet_received_timestamp = now;
    s.local_candidate_id = a.local_candidates[p.local].id;
    s.remote_candidate_id = a.remote_candidates[p.remote].id;
    s.state = p.state;
    s.nominated = p.nominated;
    s.total_round_trip_time = seconds(p.total_rtt);
    s.current_round_trip_time = seconds(p.current_rtt);
    s.requests_sent = p.requests_sent;
    s.requests_received = p.requests_received;
    s.responses_sent = p.responses_sent;
    s.responses_received = p.responses_received;
    s.keepalives_sent = p.keepalives_sent;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace kestrovan::ice
