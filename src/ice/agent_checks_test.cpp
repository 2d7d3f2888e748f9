// Connectivity checks, keepalive, selection, nomination and the Disconnected / Failed timeline of
// two agents on a manual clock.
#include <gtest/gtest.h>

#include "ice/agent.h"
#include "ice/testing/agent_harness.h"

namespace kestrovan::ice {
namespace {

using namespace std::chrono_literals;
using testing::AgentPairHarness;
using testing::LogCapture;

std::optional<rtc::StunMessage> stun_of(const OutboundDatagram& d) {
  auto m = rtc::StunMessage::decode(d.payload);
  if (!m)
    return std::nullopt;
  return std::move(m).value();
}

TEST(IceChecks, TwoAgentsConnectAndAgreeOnThePair) {
  AgentPairHarness h;
  h.add_hosts();
  h.start();
  ASSERT_TRUE(h.run_until([&] { return h.connected(); }, 2s));
  const auto& pa = h.a->pairs[*h.a->selected];
  const auto& pb = h.b->pairs[*h.b->selected];
  EXPECT_EQ(h.a->remote_candidates[pa.remote].resolved_addr, h.addr_b);
  EXPECT_EQ(h.b->remote_candidates[pb.remote].resolved_addr, h.addr_a);
  ASSERT_FALSE(h.events_a.empty());
  EXPECT_EQ(h.events_a.back().kind, IceAgentEvent::Kind::SelectedPairChanged);
  auto stats = ice_pair_stats(*h.a, h.now);
  EXPECT_TRUE(stats[0].nominated);
  EXPECT_GT(stats[0].responses_received, 0u);
  EXPECT_GT(stats[0].current_round_trip_time, 0.0);
}

TEST(IceChecks, UnansweredChecksAre200MsApartAndThePairFailsAfterTheLimit) {
  AgentPairHarness h;
  h.add_hosts();
  h.start();
  h.link_a_to_b = h.link_b_to_a = false;
  SteadyTime t0 = h.now;
  h.run_for(3s);
  std::vector<Duration> at;
  for (const auto& s : h.sent)
    if (s.from_a)
      at.push_back(s.at - t0);
  // max_binding_requests + 1 = 8 checks, 200 ms apart; failed in the round after.
  ASSERT_EQ(at.size(), 8u);
  for (size_t i = 0; i < at.size(); ++i)
    EXPECT_EQ(at[i], i * 200ms) << i;
  EXPECT_EQ(h.a->pairs[0].state, CandidatePairState::Failed);
  EXPECT_EQ(h.a->connection_state, IceConnectionState::Checking);
}

TEST(IceChecks, CheckingFailsAfterThirtySeconds) {
  AgentPairHarness h;
  h.add_hosts();
  h.start();
  h.link_a_to_b = h.link_b_to_a = false;
  SteadyTime t0 = h.now;
  h.run_until([&] { return h.a->connection_state == IceConnectionState::Failed; }, 40s);
  ASSERT_EQ(h.a->connection_state, IceConnectionState::Failed);
  // The tick after 30 s (ticks every 200 ms; at exactly 30 s it does not fail).
  EXPECT_EQ(h.now - t0, 30s + 200ms);
  EXPECT_TRUE(h.a->pairs.empty());
  EXPECT_FALSE(ice_agent_poll_timeout(*h.a));
}

TEST(IceChecks, SilenceGivesDisconnectedAfterFiveSecondsAndFailedAfterThirty) {
  AgentPairHarness h;
  h.add_hosts();
  h.start();
  ASSERT_TRUE(h.run_until([&] { return h.connected(); }, 2s));
  h.run_for(1s);
  SteadyTime heard = *h.a->remote_candidates[0].last_received;
  h.link_b_to_a = false;
  h.events_a.clear();
  h.run_until([&] { return h.a->connection_state == IceConnectionState::Disconnected; }, 10s);
  ASSERT_EQ(h.a->connection_state, IceConnectionState::Disconnected);
  EXPECT_GT(h.now - heard, 5s);
  EXPECT_LE(h.now - heard, 5s + 200ms);

  // Heard again: Connected.
  h.link_b_to_a = true;
  ASSERT_TRUE(
      h.run_until([&] { return h.a->connection_state == IceConnectionState::Connected; }, 3s));

  heard = *h.a->remote_candidates[0].last_received;
  h.link_b_to_a = false;
  h.run_until([&] { return h.a->connection_state == IceConnectionState::Failed; }, 40s);
  ASSERT_EQ(h.a->connection_state, IceConnectionState::Failed);
  EXPECT_GT(h.now - heard, 30s);
  EXPECT_LE(h.now - heard, 30s + 200ms);
  EXPECT_TRUE(h.a->remote_candidates.empty());
  std::vector<IceConnectionState> states;
  for (const auto& e : h.events_a)
    if (e.kind == IceAgentEvent::Kind::ConnectionStateChanged)
      states.push_back(e.state);
  EXPECT_EQ(states, (std::vector<IceConnectionState>{
                        IceConnectionState::Disconnected, IceConnectionState::Connected,
                        IceConnectionState::Disconnected, IceConnectionState::Failed}));
}

TEST(IceChecks, ZeroDisconnectedTimeoutGoesStraightToFailed) {
  AgentPairHarness h({.disconnected_timeout = 0s, .is_controlling = true});
  h.add_hosts();
  h.start();
  ASSERT_TRUE(h.run_until([&] { return h.connected(); }, 2s));
  SteadyTime heard = *h.a->remote_candidates[0].last_received;
  h.link_b_to_a = false;
  h.run_until([&] { return h.a->connection_state != IceConnectionState::Connected; }, 40s);
  EXPECT_EQ(h.a->connection_state, IceConnectionState::Failed);
  EXPECT_GT(h.now - heard, 25s);
  EXPECT_LE(h.now - heard, 25s + 200ms);
}

TEST(IceChecks, KeepalivesByRole) {
  AgentPairHarness h;
  h.add_hosts();
  h.start();
  ASSERT_TRUE(h.run_until([&] { return h.connected(); }, 2s));
  SteadyTime selected = *h.a->selected_at;
  h.sent.clear();
  h.run_for(40s);
  std::vector<Duration> a_times, b_times;
  for (const auto& s : h.sent) {
    auto m = stun_of(s.datagram);
    if (!m || m->cls() != rtc::StunClass::Request)
      continue;
    if (s.from_a) {
      EXPECT_TRUE(use_candidate_present(*m));
      a_times.push_back(s.at - selected);
    } else {
      EXPECT_FALSE(use_candidate_present(*m));
      b_times.push_back(s.at - h.b->selected_at.value_or(selected));
    }
  }
  ASSERT_GT(a_times.size(), 10u);
  // Every 1 s (min(2 s, 5 x 200 ms)) in the first 30 s after selection, every 2 s after.
  for (size_t i = 1; i < a_times.size(); ++i) {
    Duration gap = a_times[i] - a_times[i - 1];
    if (a_times[i] < 30s) {
      EXPECT_EQ(gap, 1s) << i;
    }
    if (a_times[i - 1] > 31s) {
      EXPECT_EQ(gap, 2s) << i;
    }
  }
  ASSERT_GT(b_times.size(), 10u);
  for (size_t i = 1; i < b_times.size(); ++i)
    EXPECT_EQ(b_times[i] - b_times[i - 1], 2s) << i;
  EXPECT_EQ(h.a->connection_state, IceConnectionState::Connected);
}

TEST(IceChecks, NoKeepalivesWithAZeroInterval) {
  AgentPairHarness h({.keepalive_interval = 0s, .is_controlling = true},
                     {.keepalive_interval = 0s});
  h.add_hosts();
  h.start();
  ASSERT_TRUE(h.run_until([&] { return h.connected(); }, 2s));
  h.sent.clear();
  h.run_for(4s);
  EXPECT_TRUE(h.sent.empty());
  EXPECT_EQ(h.a->connection_state, IceConnectionState::Connected) << "validation still runs";
  h.run_for(2s);
  EXPECT_EQ(h.a->connection_state, IceConnectionState::Disconnected);
}

// When the first nomination happens, by the type of the far side's candidate.
TEST(IceNomination, AcceptanceWaitsByCandidateType) {
  struct Case {
    std::string_view name;
    CandidateType type;
    Duration not_before;
  } cases[] = {
      {"host", CandidateType::Host, 0ms},
      {"srflx", CandidateType::ServerReflexive, 500ms},
      {"relay", CandidateType::Relay, 2s},
  };
  for (const auto& c : cases) {
    AgentPairHarness h;
    Candidate seen = testing::host("10.0.0.2", 2000);
    if (c.type == CandidateType::ServerReflexive)
      seen = testing::srflx("10.0.0.2", 2000, "192.168.9.9", 1);
    if (c.type == CandidateType::Relay)
      seen = testing::relay("10.0.0.2", 2000, "192.168.9.9", 1);
    h.add_hosts(seen);
    h.start();
    SteadyTime began = h.a->checks_began;
    ASSERT_TRUE(h.run_until([&] { return h.a->nominated.has_value(); }, 5s)) << c.name;
    Duration at = h.now - began;
    EXPECT_GT(at, c.not_before) << c.name;
    EXPECT_LE(at, std::max(c.not_before, Duration(20ms)) + 200ms) << c.name;
    ASSERT_TRUE(h.run_until([&] { return h.connected(); }, 2s)) << c.name;
  }
}

TEST(IceNomination, PeerReflexiveWaitAndNoSweepOnTheNominatingTick) {
  // A never hears of B's candidate by signalling: B's check makes it peer-reflexive.
  AgentPairHarness h;
  (void)ice_add_local_candidate(*h.a, h.now, testing::host("10.0.0.1", 1000));
  (void)ice_add_local_candidate(*h.b, h.now, testing::host("10.0.0.2", 2000));
  (void)ice_add_remote_candidate(*h.b, h.now, testing::host("10.0.0.1", 1000));
  h.start();
  SteadyTime began = h.a->checks_began;
  ASSERT_TRUE(h.run_until([&] { return h.a->nominated.has_value(); }, 5s));
  EXPECT_EQ(h.a->remote_candidates[0].candidate_type, CandidateType::PeerReflexive);
  EXPECT_GT(h.now - began, 1s);
  EXPECT_LE(h.now - began, 1s + 200ms);
  ASSERT_TRUE(h.run_until([&] { return h.connected(); }, 2s));
}

// The far side's candidate signalled after its check made it peer-reflexive ends the longer wait:
// the host pair is nominated when the candidate comes, not at the next contact step.
TEST(IceNomination, ASignalledCandidateEndingThePeerReflexiveWaitIsNominatedAtOnce) {
  AgentPairHarness h;
  (void)ice_add_local_candidate(*h.a, h.now, testing::host("10.0.0.1", 1000));
  (void)ice_add_local_candidate(*h.b, h.now, testing::host("10.0.0.2", 2000));
  (void)ice_add_remote_candidate(*h.b, h.now, testing::host("10.0.0.1", 1000));
  h.start();
  ASSERT_TRUE(h.run_until(
      [&] { return !h.a->pairs.empty() && h.a->pairs[0].state == CandidatePairState::Succeeded; },
      1s));
  h.run_for(50ms);
  ASSERT_FALSE(h.a->nominated.has_value());
  const SteadyTime signalled = h.now;
  ASSERT_TRUE(*ice_add_remote_candidate(*h.a, h.now, testing::host("10.0.0.2", 2000)));
  ASSERT_TRUE(h.run_until([&] { return h.a->nominated.has_value(); }, 1s));
  EXPECT_EQ(h.now, signalled);
  EXPECT_EQ(h.a->remote_candidates[0].candidate_type, CandidateType::Host);
  ASSERT_TRUE(h.run_until([&] { return h.connected(); }, 2s));
}

TEST(IceNomination, AnUnansweredNominationIsGivenUp) {
  struct Case {
    Duration rtt;
    Duration limit;
  } cases[] = {{50ms, 500ms}, {400ms, 1400ms}};
  for (const auto& c : cases) {
    AgentPairHarness h;
    h.add_hosts();
    SteadyTime t = h.now;
    auto& a = *h.a;
    a.remote_credentials = Credentials{"ru", "remote-password-1"};
    a.pairs[0].state = CandidatePairState::Succeeded;
    a.pairs[0].current_rtt = c.rtt;
    ice_nominate_pair(a, t, 0);
    EXPECT_FALSE(ice_check_nomination_answer(a, t + c.limit));
    LogCapture logs;
    EXPECT_TRUE(ice_check_nomination_answer(a, t + c.limit + 1ms));
    EXPECT_EQ(a.pairs[0].state, CandidatePairState::Failed);
    EXPECT_TRUE(a.pairs[0].set_aside);
    EXPECT_FALSE(a.nominated);
    EXPECT_EQ(logs.count("got no answer to its nomination in"), 1);
  }
}

// A loaded far side (or a loaded reader) lets the answer limit pass before the answer to the
// nomination is read: the pair is given up first. The late answer to the nomination still
// selects it; when only later checks get through, the pair heard again may be nominated again
// (the only pair must not stay set aside for good).
TEST(IceNomination, APairHeardAfterItsNominationWasGivenUpStillConnects) {
  for (bool late_nomination_answer : {true, false}) {
    SCOPED_TRACE(late_nomination_answer ? "nomination answered late" : "later checks answered");
    AgentPairHarness h;
    h.add_hosts();
    h.start();
    ASSERT_TRUE(h.run_until([&] { return h.a->nominated.has_value(); }, 2s));
    h.link_b_to_a = false;  // what B sends from here on is held (and then dropped)
    SteadyTime nominated_at = *h.a->nominated_at;
    h.run_until([&] { return !h.a->nominated.has_value(); }, 3s);
    ASSERT_TRUE(h.a->pairs[0].set_aside);
    ASSERT_EQ(h.a->pairs[0].state, CandidatePairState::Failed);
    if (late_nomination_answer) {
      for (const auto& s : h.sent) {
        auto m = stun_of(s.datagram);
        if (!s.from_a && s.at >= nominated_at && m && m->cls() == rtc::StunClass::SuccessResponse)
          (void)ice_agent_handle_inbound(*h.a, {h.now, s.datagram.peer_addr, s.datagram.local_addr,
                                                s.datagram.transport, s.datagram.payload});
      }
      EXPECT_EQ(h.a->selected, std::optional<size_t>(0));
    }
    h.link_b_to_a = true;
    ASSERT_TRUE(h.run_until([&] { return h.connected(); }, 5s));
    EXPECT_FALSE(h.a->pairs[0].set_aside);
  }
}

TEST(IceNomination, SilenceLimitOfTheSelectedPair) {
  struct Case {
    Duration rtt;
    Duration limit;
  } cases[] = {{100ms, 1s}, {600ms, 2400ms}};
  for (const auto& c : cases) {
    AgentPairHarness h;
    h.add_hosts();
    auto& a = *h.a;
    a.remote_credentials = Credentials{"ru", "remote-password-1"};
    a.pairs[0].state = CandidatePairState::Succeeded;
    a.pairs[0].current_rtt = c.rtt;
    ice_set_selected_pair(a, h.now, 0);
    a.pairs[0].last_heard = h.now;
    a.remote_candidates[0].last_received = h.now + 1h;  // keep validation quiet
    ice_controlling_contact(a, h.now + c.limit);
    EXPECT_FALSE(a.silent_since);
    ice_controlling_contact(a, h.now + c.limit + 1ms);
    EXPECT_TRUE(a.silent_since);
  }
}

// A connection's only pair that goes unheard for a few seconds right after its selection (a busy
// far side) stays selected: the silence watch finds nothing else to nominate, the pair keeps its
// keepalives and is not set aside, and hearing it again ends the watch.
TEST(IceNomination, ALonePairKeepsItsSelectionThroughAShortSilence) {
  AgentPairHarness h;
  h.add_hosts();
  auto& a = *h.a;
  a.remote_credentials = Credentials{"ru", "remote-password-1"};
  a.pairs[0].state = CandidatePairState::Succeeded;
  ice_set_selected_pair(a, h.now, 0);
  a.pairs[0].last_heard = h.now;
  a.remote_candidates[0].last_received = h.now;
  const auto sent_before = a.pairs[0].keepalives_sent;
  for (auto t = 100ms; t <= 4s; t += 100ms)
    ice_controlling_contact(a, h.now + t);
  EXPECT_TRUE(a.silent_since);
  ASSERT_EQ(a.selected, std::optional<size_t>(0));
  EXPECT_FALSE(a.pairs[0].set_aside);
  EXPECT_EQ(a.connection_state, IceConnectionState::Connected);
  EXPECT_GE(a.pairs[0].keepalives_sent - sent_before, 3u);
  a.pairs[0].last_heard = h.now + 4100ms;
  a.remote_candidates[0].last_received = h.now + 4100ms;
  ice_controlling_contact(a, h.now + 4200ms);
  EXPECT_FALSE(a.silent_since);
  EXPECT_FALSE(a.heard_since);
  EXPECT_EQ(a.selected, std::optional<size_t>(0));
}

TEST(IceNomination, SilentSelectionAfterTheWindowIsLeftAlone) {
  AgentPairHarness h;
  h.add_hosts();
  auto& a = *h.a;
  a.remote_credentials = Credentials{"ru", "remote-password-1"};
  a.pairs[0].state = CandidatePairState::Succeeded;
  ice_set_selected_pair(a, h.now, 0);
  a.pairs[0].last_heard = h.now + 38s;
  a.remote_candidates[0].last_received = h.now + 1h;
  ice_controlling_contact(a, h.now + 40s);
  EXPECT_FALSE(a.silent_since);
}

TEST(IceNomination, ARelayedSelectionMovesToADirectPairThatAnswers) {
  // A reaches B first through what A knows as a relay candidate (B's second address); B's direct
  // address is trickled later and the controlling side renominates to it.
  AgentPairHarness h;
  (void)ice_add_local_candidate(*h.a, h.now, testing::host("10.0.0.1", 1000));
  (void)ice_add_local_candidate(*h.b, h.now, testing::host("10.0.0.3", 3000));
  (void)ice_add_remote_candidate(*h.b, h.now, testing::host("10.0.0.1", 1000));
  (void)ice_add_remote_candidate(*h.a, h.now, testing::relay("10.0.0.3", 3000, "10.9.9.9", 1));
  h.start();
  ASSERT_TRUE(h.run_until([&] { return h.connected(); }, 5s));
  ASSERT_TRUE(pair_is_relayed(*h.a, *h.a->selected));
  h.run_for(1s);

  LogCapture logs;
  (void)ice_add_local_candidate(*h.b, h.now, testing::host("10.0.0.2", 2000));
  (void)ice_add_remote_candidate(*h.a, h.now, testing::host("10.0.0.2", 2000));
  ASSERT_TRUE(
      h.run_until([&] { return h.a->selected && !pair_is_relayed(*h.a, *h.a->selected); }, 3s));
  EXPECT_EQ(
      logs.count(
          "[controlling]: renominating (was host udp private IPv4 \u2194 relay udp private IPv4): "
          "the pair host udp private IPv4 \u2194 host udp private IPv4"),
      1);
  ASSERT_TRUE(h.run_until(
      [&] {
        return h.b->selected &&
               h.b->local_candidates[h.b->pairs[*h.b->selected].local].port == 2000;
      },
      2s))
      << "the controlled side follows the renomination";
}

TEST(IceChecks, PendingRequestsExpireAfterFourSeconds) {
  AgentPairHarness h;
  h.add_hosts();
  auto& a = *h.a;
  a.pending_binding_requests.push_back({h.now, {}, h.addr_b, false});
  a.pending_binding_requests.push_back({h.now + 100ms, {}, h.addr_b, false});
  ice_expire_binding_requests(a, h.now + 4s + 99ms);
  EXPECT_EQ(a.pending_binding_requests.size(), 1u) << "4.0 s old dropped, 3.9 s old kept";
}

TEST(IceChecks, ARoundOverThreePairs) {
  AgentPairHarness h;
  h.add_hosts();
  auto& a = *h.a;
  a.remote_credentials = Credentials{"ru", "remote-password-1"};
  (void)ice_add_remote_candidate(a, h.now, testing::host("10.0.0.3", 3000));
  (void)ice_add_remote_candidate(a, h.now, testing::host("10.0.0.4", 4000));
  a.pairs[1].state = CandidatePairState::InProgress;
  a.pairs[1].binding_request_count = 8;
  a.pairs[2].state = CandidatePairState::Succeeded;
  LogCapture logs;
  pingAllCandidates(a, h.now);
  EXPECT_EQ(a.pairs[0].state, CandidatePairState::InProgress);
  EXPECT_EQ(a.pairs[1].state, CandidatePairState::Failed);
  EXPECT_EQ(a.pairs[2].state, CandidatePairState::Succeeded);
  EXPECT_EQ(logs.count("[controlling]: pinging all 1 candidates"), 1);
  EXPECT_EQ(a.outbound.size(), 1u);
}

TEST(IceChecks, DatagramsLeaveFromTheBaseAddress) {
  AgentPairHarness h;
  auto& a = *h.a;
  a.remote_credentials = Credentials{"ru", "remote-password-1"};
  (void)ice_add_local_candidate(a, h.now, testing::srflx("203.0.113.1", 6000, "10.0.0.1", 1000));
  (void)ice_add_local_candidate(a, h.now, testing::host("10.0.0.1", 9, "tcp", TcpType::Active));
  (void)ice_add_remote_candidate(a, h.now, testing::host("10.0.0.2", 2000));
  (void)ice_add_remote_candidate(a, h.now,
                                 testing::host("10.0.0.2", 7000, "tcp", TcpType::Passive));
  pingAllCandidates(a, h.now);
  auto udp = ice_agent_poll_datagram(a);
  auto tcp = ice_agent_poll_datagram(a);
  ASSERT_TRUE(udp && tcp);
  EXPECT_EQ(udp->local_addr.to_string(), "10.0.0.1:1000");
  EXPECT_EQ(udp->transport, IceTransport::Udp);
  EXPECT_EQ(tcp->transport, IceTransport::Tcp);
  EXPECT_EQ(tcp->peer_addr.to_string(), "10.0.0.2:7000");
}

TEST(IceTimer, DeadlinesTicksAndClose) {
  AgentPairHarness h({.check_interval = 0s, .is_controlling = true});
  auto& a = *h.a;
  EXPECT_FALSE(ice_agent_poll_timeout(a)) << "no deadline without remote credentials";
  h.add_hosts();
  h.start();
  EXPECT_EQ(ice_agent_poll_timeout(a), a.last_checking_time) << "check_now: due at once";
  ice_agent_handle_timeout(a, h.now);
  EXPECT_EQ(ice_agent_poll_timeout(a), h.now + 200ms);

  AgentPairHarness fast({.check_interval = 50ms, .is_controlling = true});
  fast.add_hosts();
  fast.start();
  ASSERT_TRUE(fast.run_until([&] { return fast.connected(); }, 2s));
  fast.run_for(100ms);
  EXPECT_TRUE(fast.a->fast_checks);
  EXPECT_EQ(*ice_agent_poll_timeout(*fast.a) - fast.a->last_checking_time, 50ms);

  LogCapture logs;
  EXPECT_TRUE(ice_agent_close(a).ok());
  EXPECT_TRUE(ice_agent_close(a).ok());
  EXPECT_EQ(logs.count("Setting new connection state: Closed"), 1);
  EXPECT_EQ(a.connection_state, IceConnectionState::Closed);
  EXPECT_FALSE(ice_agent_poll_timeout(a));
}

}  // namespace
}  // namespace kestrovan::ice
