// The agent's configuration, creation checks, credentials, restart, role switch, selection and
// its candidate and pair lists.
#include <gtest/gtest.h>

#include "ice/agent.h"
#include "ice/testing/ice_test_util.h"

namespace kestrovan::ice {
namespace {

using namespace std::chrono_literals;
using testing::host;
using testing::LogCapture;

const SteadyTime kT0 = SteadyTime{} + 1h;

std::unique_ptr<IceAgent> make(IceAgentConfig config = {}) {
  auto a = ice_agent_new(kT0, std::move(config), nullptr);
  EXPECT_TRUE(a.ok()) << (a.ok() ? "" : a.error().text);
  return std::move(a).value();
}

std::vector<IceAgentEvent> drain(IceAgent& a) {
  std::vector<IceAgentEvent> out;
  while (auto e = ice_agent_poll_event(a))
    out.push_back(*e);
  return out;
}

TEST(IceAgentCreation, RefusesBadConfigurations) {
  struct Case {
    std::string_view name;
    IceAgentConfig config;
    std::string_view message;
  };
  IceUrl stun = *ice_url_parse("stun:example.org");
  Case cases[] = {
      {"two dots",
       {.multicast_dns_host_name = "a.b.local"},
       "invalid mDNS HostName, must end with .local and can only contain a single '.'"},
      {"too short",
       {.multicast_dns_host_name = "local"},
       "invalid mDNS HostName, must end with .local and can only contain a single '.'"},
      {"lite without list", {.lite = true}, "lite agents must only use host candidates"},
      {"urls but only host",
       {.urls = {stun}, .candidate_types = {CandidateType::Host}},
       "agent does not need URL with selected candidate types"},
      {"short ufrag",
       {.local_ufrag = "ab", .local_pwd = "0123456789abcdef"},
       "local username fragment is less than 24 bits long"},
      {"short pwd",
       {.local_ufrag = "abc", .local_pwd = "0123456789abcde"},
       "local password is less than 128 bits long"},
  };
  for (auto& c : cases) {
    auto a = ice_agent_new(kT0, c.config, nullptr);
    ASSERT_FALSE(a.ok()) << c.name;
    EXPECT_EQ(a.error().text, c.message) << c.name;
  }
  auto crypto = std::make_shared<testing::ScriptedCrypto>();
  crypto->fail = true;
  EXPECT_EQ(ice_agent_new(kT0, {}, crypto).error().text, "crypto: no entropy");
}

TEST(IceAgentCreation, DefaultsAndGeneratedValues) {
  auto a = make();
  EXPECT_EQ(a->mdns_name.size(), 42u);
  EXPECT_EQ(a->ufrag_pwd.ufrag.size(), 16u);
  EXPECT_EQ(a->ufrag_pwd.pwd.size(), 32u);
  EXPECT_EQ(a->check_interval, 200ms);
  EXPECT_EQ(a->disconnected_timeout, 5s);
  EXPECT_EQ(a->failed_timeout, 25s);
  EXPECT_EQ(a->keepalive_interval, 2s);
  EXPECT_EQ(a->max_binding_requests, 7);
  EXPECT_EQ(a->relay_acceptance_min_wait, 2s);
  EXPECT_EQ(a->candidate_types.size(), 3u);
  EXPECT_EQ(a->connection_state, IceConnectionState::New);
  EXPECT_TRUE(drain(*a).empty());

  EXPECT_EQ(make({.check_interval = 150ms})->check_interval, 150ms);
  EXPECT_TRUE(make({.candidate_types = {CandidateType::Host}, .lite = true})->lite);

  // mDNS that cannot be opened is logged and the agent goes on without it.
  LogCapture logs;
  auto m = make({.multicast_dns_mode = MdnsMode::QueryOnly});
  EXPECT_FALSE(m->mdns);
  EXPECT_EQ(logs.count("Failed to initialize mDNS " + m->mdns_name + ": "), 1);
}

TEST(IceAgentState, CredentialsStartAndRestart) {
  auto a = make({.local_ufrag = "first", .local_pwd = "first-password-16"});
  EXPECT_EQ(a->ufrag_pwd.ufrag, "first");
  EXPECT_EQ(ice_set_local_credentials(*a, "ab", "0123456789abcdef").error().text,
            "local username fragment is less than 24 bits long");
  ASSERT_TRUE(ice_set_local_credentials(*a, "abc", "0123456789abcdef").ok());
  EXPECT_EQ(a->ufrag_pwd.ufrag, "first") << "in use until the next restart";

  EXPECT_EQ(ice_agent_start(*a, kT0, true, "", "p").error().text, "remote ufrag is empty");
  EXPECT_EQ(ice_agent_start(*a, kT0, true, "u", "").error().text, "remote pwd is empty");
  EXPECT_EQ(a->connection_state, IceConnectionState::New);

  ice_agent_restart(*a, kT0, false);
  EXPECT_EQ(a->ufrag_pwd.ufrag, "abc");
  EXPECT_TRUE(drain(*a).empty()) << "a New agent stays New";

  ASSERT_TRUE(ice_agent_start(*a, kT0, true, "ru", "remote-password-1").ok());
  auto events = drain(*a);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].state, IceConnectionState::Checking);
  EXPECT_TRUE(a->check_now);

  // Connected, then a restart: one Checking event and the remote credentials are gone.
  ASSERT_TRUE(*ice_add_local_candidate(*a, kT0, host("10.0.0.1", 1000)));
  ASSERT_TRUE(*ice_add_remote_candidate(*a, kT0, host("10.0.0.2", 2000)));
  ice_set_selected_pair(*a, kT0, 0);
  drain(*a);
  ice_agent_restart(*a, kT0 + 1s, true);
  events = drain(*a);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].state, IceConnectionState::Checking);
  EXPECT_FALSE(a->remote_credentials);
  EXPECT_EQ(a->local_candidates.size(), 1u);
  EXPECT_TRUE(a->remote_candidates.empty());
  EXPECT_FALSE(ice_agent_poll_timeout(*a)) << "no checks without remote credentials";
}

TEST(IceAgentState, SelectionEventsRoleSwitchAndFailed) {
  LogCapture logs;
  auto a = make({.is_controlling = true});
  ASSERT_TRUE(ice_agent_start(*a, kT0, true, "ru", "remote-password-1").ok());
  ice_switch_role(*a, kT0);
  EXPECT_EQ(logs.count("[controlled]: Role switched, recomputed 0 candidate pair priorities"), 1);
  auto events = drain(*a);
  ASSERT_EQ(events.back().kind, IceAgentEvent::Kind::RoleChanged);
  EXPECT_FALSE(events.back().is_controlling);

  ASSERT_TRUE(*ice_add_local_candidate(*a, kT0, host("10.0.0.1", 1000)));
  ASSERT_TRUE(*ice_add_remote_candidate(*a, kT0, host("10.0.0.2", 2000)));
  ice_set_selected_pair(*a, kT0, 0);
  events = drain(*a);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].state, IceConnectionState::Connected);
  EXPECT_EQ(events[1].kind, IceAgentEvent::Kind::SelectedPairChanged);
  EXPECT_EQ(events[1].remote->address, "10.0.0.2");
  EXPECT_EQ(logs.count("selected the pair host udp private IPv4 \u2194 host udp private IPv4"), 1);

  ice_set_selected_pair(*a, kT0, 0);
  events = drain(*a);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, IceAgentEvent::Kind::SelectedPairChanged);
  EXPECT_EQ(logs.count("selected the pair"), 1) << "not logged again";
  for (const auto& l : logs.lines())
    if (l.message.find("selected the pair") != std::string::npos) {
      EXPECT_EQ(l.target, "kestrovan::ice");
    }

  ice_update_connection_state(*a, kT0, IceConnectionState::Failed);
  EXPECT_TRUE(a->local_candidates.empty() && a->remote_candidates.empty() && a->pairs.empty());
  EXPECT_FALSE(a->selected);
  ASSERT_TRUE(*ice_add_local_candidate(*a, kT0, host("10.0.0.1", 1000)));
  ASSERT_TRUE(*ice_add_remote_candidate(*a, kT0, host("10.0.0.2", 2000)));
  EXPECT_EQ(a->pairs.size(), 1u) << "paired again while Failed";
  EXPECT_EQ(ice_pair_text(*a, 7), "?");
}

TEST(IceAgentCandidates, FiltersDuplicatesAndPairs) {
  LogCapture logs;
  auto a = make({.network_types = {NetworkType::Udp4}});
  EXPECT_FALSE(*ice_add_local_candidate(*a, kT0, host("10.0.0.1", 9, "tcp", TcpType::Active)));
  EXPECT_EQ(logs.count(
                "Ignoring local candidate with network type Tcp4 (not in configured network types: "
                "[Udp4])"),
            1);
  auto b = make({.candidate_types = {CandidateType::Host, CandidateType::ServerReflexive}});
  EXPECT_FALSE(*ice_add_local_candidate(*b, kT0, testing::relay("1.2.3.4", 5, "10.0.0.1", 1)));
  EXPECT_EQ(
      logs.count(
          "Ignoring local candidate with type Relay (not in configured candidate types: [Host, "
          "ServerReflexive])"),
      1);

  auto c = make();
  EXPECT_TRUE(*ice_add_local_candidate(*c, kT0, host("10.0.0.1", 9, "tcp", TcpType::Active)));
  EXPECT_TRUE(*ice_add_local_candidate(*c, kT0, host("10.0.0.1", 1000)));
  EXPECT_FALSE(*ice_add_local_candidate(*c, kT0, host("10.0.0.1", 1000))) << "duplicate";
  EXPECT_FALSE(*ice_add_remote_candidate(*c, kT0, host("10.0.0.2", 9, "tcp", TcpType::Active)));
  EXPECT_TRUE(*ice_add_remote_candidate(*c, kT0, host("10.0.0.2", 7000, "tcp", TcpType::Passive)));
  EXPECT_TRUE(*ice_add_remote_candidate(*c, kT0, host("10.0.0.2", 2000)));
  EXPECT_TRUE(*ice_add_remote_candidate(*c, kT0, host("10.0.0.2", 2000)))
      << "true, though a duplicate";
  ASSERT_EQ(c->remote_candidates.size(), 2u);
  ASSERT_EQ(c->pairs.size(), 2u);
  EXPECT_EQ(c->pairs[0].local, 0u) << "the passive remote pairs with the active local";
  EXPECT_EQ(c->pairs[1].local, 1u);
  EXPECT_EQ(c->pairs[1].state, CandidatePairState::Waiting);

  EXPECT_FALSE(*ice_add_remote_candidate(*c, kT0, host("peer.local", 2000)));
  EXPECT_EQ(logs.count("remote mDNS candidate added, but mDNS is disabled: (peer.local)"), 1);
}

TEST(IceAgentCandidates, MdnsHidesTheLocalHostAddress) {
  auto a = make({.multicast_dns_mode = MdnsMode::QueryAndGather,
                 .multicast_dns_local_ip = IpAddress::parse("192.168.1.20")});
  ASSERT_TRUE(*ice_add_local_candidate(*a, kT0, host("192.168.1.20", 50000)));
  ASSERT_TRUE(
      *ice_add_local_candidate(*a, kT0, host("192.168.1.20", 50001, "tcp", TcpType::Passive)));
  EXPECT_EQ(a->local_candidates[0].address, a->mdns_name);
  EXPECT_EQ(a->local_candidates[0].resolved_addr.to_string(), "192.168.1.20:50000");
  EXPECT_EQ(a->local_candidates[1].address, "192.168.1.20");
}

TEST(IceAgentCandidates, SignalledCandidateReplacesThePeerReflexiveOne) {
  LogCapture logs;
  auto a = make();
  ASSERT_TRUE(*ice_add_local_candidate(*a, kT0, host("10.0.0.1", 1000)));
  ASSERT_TRUE(*ice_add_remote_candidate(*a, kT0, testing::prflx("203.0.113.5", 4000, 1862270975)));
  a->pairs[0].state = CandidatePairState::Succeeded;
  auto signalled = testing::srflx("203.0.113.5", 4000, "192.168.0.9", 4000);
  ASSERT_TRUE(*ice_add_remote_candidate(*a, kT0, signalled));
  ASSERT_EQ(a->remote_candidates.size(), 1u);
  EXPECT_EQ(a->remote_candidates[0].candidate_type, CandidateType::ServerReflexive);
  ASSERT_EQ(a->pairs.size(), 1u);
  EXPECT_EQ(a->pairs[0].state, CandidatePairState::Succeeded);
  EXPECT_EQ(a->pairs[0].remote_priority, 1694498815u);
  EXPECT_EQ(
      logs.count(
          "a candidate of the far side, srflx udp public IPv4, first heard of as peer-reflexive"),
      1);
  ASSERT_TRUE(*ice_add_remote_candidate(*a, kT0, signalled));
  EXPECT_EQ(a->remote_candidates.size(), 1u);
  EXPECT_EQ(logs.count("first heard of as peer-reflexive"), 1);
}

TEST(IceAgentCandidates, FindsTheCandidatesOfADatagram) {
  auto a = make();
  ASSERT_TRUE(*ice_add_local_candidate(*a, kT0, host("192.168.1.20", 5000)));
  ASSERT_TRUE(
      *ice_add_local_candidate(*a, kT0, testing::srflx("203.0.113.1", 6000, "192.168.1.20", 5000)));
  ASSERT_TRUE(
      *ice_add_local_candidate(*a, kT0, testing::srflx("203.0.113.1", 6001, "192.168.1.21", 5001)));
  ASSERT_TRUE(*ice_add_local_candidate(*a, kT0, host("192.168.1.20", 9, "tcp", TcpType::Active)));
  auto at = [](std::string_view s) { return *SocketAddress::parse(s); };
  EXPECT_EQ(ice_find_local_candidate(*a, at("192.168.1.20:5000"), false), 0u)
      << "the host comes first";
  EXPECT_EQ(ice_find_local_candidate(*a, at("192.168.1.21:5001"), false), 2u)
      << "by related address";
  EXPECT_EQ(ice_find_local_candidate(*a, at("192.168.1.20:53124"), true), 3u) << "active TCP by IP";
  EXPECT_FALSE(ice_find_local_candidate(*a, at("192.168.1.99:5000"), false));

  ASSERT_TRUE(*ice_add_remote_candidate(*a, kT0, host("10.0.0.2", 2000)));
  EXPECT_EQ(ice_find_remote_candidate(*a, at("10.0.0.2:2000")), 0u);
  EXPECT_FALSE(ice_find_remote_candidate(*a, at("10.0.0.2:2001")));
}

TEST(IceAgentCandidates, RemoteCandidatesAndPairsAreBounded) {
  auto a = make();
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(
        *ice_add_local_candidate(*a, kT0, host("10.0.0.1", static_cast<uint16_t>(1000 + i))));
  for (size_t i = 0; i < kMaxRemoteCandidates + 20; ++i)
    (void)ice_add_remote_candidate(*a, kT0, host("10.0.1.1", static_cast<uint16_t>(2000 + i)));
  EXPECT_EQ(a->remote_candidates.size(), kMaxRemoteCandidates);
  EXPECT_EQ(a->pairs.size(), kMaxCandidatePairs);
}

TEST(IceAgentPairs, PriorityFollowsTheRoleAndStatistics) {
  CandidatePair p{.local_priority = 2130706431, .remote_priority = 1694498815, .controlling = true};
  uint64_t g = 2130706431, d = 1694498815;
  EXPECT_EQ(pair_priority(p), ((uint64_t{1} << 32) - 1) * d + 2 * g + 1);
  p.controlling = false;
  EXPECT_EQ(pair_priority(p), ((uint64_t{1} << 32) - 1) * d + 2 * g);

  auto a = make();
  EXPECT_TRUE(ice_pair_stats(*a, kT0).empty());
  ASSERT_TRUE(*ice_add_local_candidate(*a, kT0, host("10.0.0.1", 1000)));
  ASSERT_TRUE(*ice_add_remote_candidate(*a, kT0, host("10.0.0.2", 2000)));
  auto none = ice_pair_stats(*a, kT0);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].current_round_trip_time, 0.0);
  EXPECT_EQ(none[0].responses_received, 0u);
  pair_record_rtt(a->pairs[0], 20ms);
  pair_record_rtt(a->pairs[0], 40ms);
  auto s = ice_pair_stats(*a, kT0 + 1s);
  EXPECT_DOUBLE_EQ(s[0].total_round_trip_time, 0.06);
  EXPECT_DOUBLE_EQ(s[0].current_round_trip_time, 0.04);
  EXPECT_EQ(s[0].responses_received, 2u);
  EXPECT_EQ(s[0].local_candidate_id, a->local_candidates[0].id);
  EXPECT_EQ(s[0].timestamp, kT0 + 1s);
}

}  // namespace
}  // namespace kestrovan::ice
