// Two agents wired in memory on a manual time line, for the behaviour tests of the agent.
#pragma once

#include <functional>
#include <map>

#include "ice/agent.h"
#include "ice/testing/ice_test_util.h"

namespace kestrovan::ice::testing {

using namespace std::chrono_literals;

struct SentDatagram {
  SteadyTime at;
  bool from_a;
  OutboundDatagram datagram;
};

class AgentPairHarness {
 public:
  explicit AgentPairHarness(IceAgentConfig a_config = {.is_controlling = true},
                            IceAgentConfig b_config = {})
      : now(SteadyTime{} + 1h) {
    a = std::move(ice_agent_new(now, std::move(a_config), nullptr)).value();
    b = std::move(ice_agent_new(now, std::move(b_config), nullptr)).value();
  }

  // Host candidates for both and each other's candidate as signalled (the type of the signalled
  // candidate of B may be changed to exercise the acceptance waits).
  void add_hosts(std::optional<Candidate> b_as_seen_by_a = std::nullopt, bool give_a_to_b = true) {
    (void)ice_add_local_candidate(*a, now, host(addr_a.ip.to_string(), addr_a.port));
    (void)ice_add_local_candidate(*b, now, host(addr_b.ip.to_string(), addr_b.port));
    (void)ice_add_remote_candidate(
        *a, now, b_as_seen_by_a.value_or(host(addr_b.ip.to_string(), addr_b.port)));
    if (give_a_to_b)
      (void)ice_add_remote_candidate(*b, now, host(addr_a.ip.to_string(), addr_a.port));
  }

  void start(bool a_controlling = true, bool b_controlling = false) {
    ASSERT_TRUE(ice_agent_start(*a, now, a_controlling, b->ufrag_pwd.ufrag, b->ufrag_pwd.pwd).ok());
    ASSERT_TRUE(ice_agent_start(*b, now, b_controlling, a->ufrag_pwd.ufrag, a->ufrag_pwd.pwd).ok());
  }

  // One step to the next deadline or delivery.
  bool step(SteadyTime limit) {
    std::optional<SteadyTime> next;
    auto consider = [&](std::optional<SteadyTime> t) {
      if (t && (!next || *t < *next))
        next = t;
    };
    consider(ice_agent_poll_timeout(*a));
    consider(ice_agent_poll_timeout(*b));
    for (const auto& f : in_flight)
      consider(f.first);
    if (!next || *next > limit) {
      now = limit;
      return false;
    }
    now = std::max(now, *next);
    std::vector<std::pair<SteadyTime, SentDatagram>> due;
    for (auto it = in_flight.begin(); it != in_flight.end();) {
      if (it->first <= now) {
        due.push_back(*it);
        it = in_flight.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [at, s] : due) {
      IceAgent& to = s.from_a ? *b : *a;
      InboundDatagram in{now, s.datagram.peer_addr, s.datagram.local_addr, s.datagram.transport,
                         s.datagram.payload};
      (void)ice_agent_handle_inbound(to, in);
    }
    if (auto t = ice_agent_poll_timeout(*a); t && *t <= now)
      ice_agent_handle_timeout(*a, now);
    if (auto t = ice_agent_poll_timeout(*b); t && *t <= now)
      ice_agent_handle_timeout(*b, now);
    collect();
    return true;
  }

  void collect() {
    for (int side = 0; side < 2; ++side) {
      IceAgent& from = side == 0 ? *a : *b;
      while (auto d = ice_agent_poll_datagram(from)) {
        sent.push_back({now, side == 0, *d});
        bool up = side == 0 ? link_a_to_b : link_b_to_a;
        if (up)
          in_flight.push_back({now + latency, {now, side == 0, std::move(*d)}});
      }
      while (auto e = ice_agent_poll_event(from))
        (side == 0 ? events_a : events_b).push_back(*e);
    }
  }

  // Runs until `done` or `limit` from now.
  bool run_until(const std::function<bool()>& done, Duration limit) {
    SteadyTime end = now + limit;
    collect();
    while (!done()) {
      if (!step(end))
        return done();
    }
    return true;
  }
  void run_for(Duration d) {
    run_until([] { return false; }, d);
  }

  bool connected() const {
    return a->connection_state == IceConnectionState::Connected &&
           b->connection_state == IceConnectionState::Connected && a->selected && b->selected;
  }

  std::unique_ptr<IceAgent> a;
  std::unique_ptr<IceAgent> b;
  SocketAddress addr_a = *SocketAddress::parse("10.0.0.1:1000");
  SocketAddress addr_b = *SocketAddress::parse("10.0.0.2:2000");
  SteadyTime now;
  Duration latency = 10ms;
  bool link_a_to_b = true;
  bool link_b_to_a = true;
  std::vector<std::pair<SteadyTime, SentDatagram>> in_flight;
  std::vector<SentDatagram> sent;
  std::vector<IceAgentEvent> events_a;
  std::vector<IceAgentEvent> events_b;
};

}  // namespace kestrovan::ice::testing
