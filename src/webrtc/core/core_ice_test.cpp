// Candidates in and out of the core, the ICE policy, and the configuration's rules.
#include <gtest/gtest.h>

#include "webrtc/core/testing/core_test_harness.h"

namespace kestrovan::webrtc {
namespace {

using namespace std::chrono_literals;

RTCIceCandidateInit remote(std::string line,
                           std::optional<std::string> mid = "0",
                           std::optional<uint16_t> index = 0) {
  return {std::move(line), std::move(mid), index, std::nullopt, std::nullopt};
}

const std::string kHost = "candidate:7 1 udp 2122260223 10.0.0.9 4444 typ host";

// A core with the far side's offer applied.
std::unique_ptr<PeerConnectionCore> answering_core(SteadyTime now, CoreSetup setup) {
  auto core = testing::make_core(now, std::move(setup));
  auto far = testing::make_core(now);
  testing::add_session_media(*far);
  EXPECT_TRUE(core->set_remote_description(*far->create_offer(), now).ok());
  return core;
}

TEST(RemoteCandidates, RefusedOnesSayWhy) {
  SteadyTime now = SteadyTime{} + 1h;
  auto fresh = testing::make_core(now);
  auto before = fresh->add_ice_candidate(remote(kHost), now);
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error().text, "a remote candidate needs a remote description first");

  auto core = answering_core(now, testing::session_setup());
  const auto ufrag = core->remote_description()->sdp.substr(
      core->remote_description()->sdp.find("a=ice-ufrag:") + 12, 16);
  struct Case {
    const char* name;
    RTCIceCandidateInit candidate;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"a host candidate", remote(kHost), nullptr},
      {"without the prefix", remote(kHost.substr(10)), nullptr},
      {"by index only", remote(kHost, std::nullopt, 1), nullptr},
      {"with an empty mid", remote(kHost, "", std::nullopt), nullptr},
      {"the end of candidates", RTCIceCandidateInit::end_of_candidates(), nullptr},
      {"an empty line", remote("candidate:"), nullptr},
      {"an active TCP candidate", remote("candidate:8 1 tcp 1 10.0.0.9 9 typ host tcptype active"),
       nullptr},
      {"of this generation", {kHost, "0", 0, ufrag, std::nullopt}, nullptr},
      {"an unknown mid", remote(kHost, "9"), "no media section has the mid \"9\""},
      {"an index past the sections", remote(kHost, std::nullopt, 3),
       "no media section has the index 3"},
      {"neither mid nor index", remote(kHost, std::nullopt, std::nullopt),
       "the candidate names neither its sdp_mid nor its sdp_mline_index"},
      {"another generation",
       {kHost, "0", 0, "old1", std::nullopt},
       "the candidate belongs to another ICE generation (ufrag old1)"},
      {"a line that does not parse", remote("candidate:1 1 udp"), "the candidate does not parse"},
      {"a multicast DNS name", remote("candidate:1 1 udp 2130706431 6e1f.local 4444 typ host"),
       "the candidate's address 6e1f.local is a multicast DNS name and multicast DNS is off"},
  };
  for (const auto& c : cases) {
    auto r = core->add_ice_candidate(c.candidate, now);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_NE(r.error().text.find(c.error), std::string::npos)
          << c.name << ": " << r.error().text;
    } else {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().text;
    }
  }
  EXPECT_EQ(core->remote_candidates().size(), 1u);  // the far host, added once

  // With multicast DNS on but no endpoint to resolve names, the refusal says that.
  auto setup = testing::session_setup();
  setup.settings.multicast_dns_mode = ice::MdnsMode::QueryOnly;
  auto querying = answering_core(now, std::move(setup));
  auto r = querying->add_ice_candidate(
      remote("candidate:1 1 udp 2130706431 6e1f.local 4444 typ host"), now);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text.find("no multicast DNS endpoint"), std::string::npos);
}

TEST(LocalCandidates, TheRelayPolicyKeepsOnlyRelayCandidates) {
  SteadyTime now = SteadyTime{} + 1h;
  auto setup = testing::session_setup();
  setup.configuration.ice_transport_policy = RTCIceTransportPolicy::Relay;
  auto core = testing::make_core(now, std::move(setup));
  RTCIceCandidateInit host{"candidate:1 1 udp 2130706431 10.0.0.1 1000 typ host", "", 0, {}, {}};
  RTCIceCandidateInit relay{
      "candidate:2 1 udp 16777215 198.51.100.4 50000 typ relay raddr 10.0.0.1 rport 1000",
      "",
      0,
      {},
      "turn:198.51.100.4:3478?transport=udp"};
  ASSERT_TRUE(core->add_local_candidate(host, now).ok());
  ASSERT_TRUE(core->add_local_candidate(relay, now).ok());
  // The same candidate again is not announced again.
  ASSERT_TRUE(core->add_local_candidate(relay, now).ok());
  std::vector<CoreEvent> events;
  while (auto e = core->poll_event())
    events.push_back(*e);
  auto candidates = testing::events_of<RTCIceCandidate>(events);
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].typ, RTCIceCandidateType::Relay);
  EXPECT_EQ(candidates[0].url, "turn:198.51.100.4:3478?transport=udp");
  EXPECT_EQ(candidates[0].related_address, "10.0.0.1");
  EXPECT_EQ(candidates[0].related_port, 1000);
  EXPECT_EQ(candidates[0].to_json().url, relay.url);
  EXPECT_EQ(core->local_candidates().size(), 1u);

  RTCConfiguration all = core->get_configuration();
  all.ice_transport_policy = RTCIceTransportPolicy::All;
  ASSERT_TRUE(core->set_configuration(all).ok());
  ASSERT_TRUE(core->add_local_candidate(host, now).ok());
  EXPECT_EQ(core->local_candidates().size(), 2u);
  EXPECT_FALSE(core->add_local_candidate({"candidate:x", "", 0, {}, {}}, now).ok());
  ASSERT_TRUE(core->add_local_candidate(RTCIceCandidateInit::end_of_candidates(), now).ok());
  EXPECT_EQ(core->ice_gathering_state(), RTCIceGatheringState::Complete);
}

TEST(Configuration, TheRulesOfSetConfiguration) {
  SteadyTime now = SteadyTime{} + 1h;
  auto core = testing::make_core(now);
  const RTCConfiguration original = core->get_configuration();
  ASSERT_EQ(original.certificates.size(), 1u);  // made at creation
  EXPECT_EQ(original.bundle_policy, RTCBundlePolicy::Balanced);
  EXPECT_EQ(original.rtcp_mux_policy, RTCRtcpMuxPolicy::Require);
  EXPECT_EQ(original.ice_transport_policy, RTCIceTransportPolicy::All);

  struct Case {
    const char* name;
    void (*change)(RTCConfiguration&);
    const char* error;
  };
  const Case cases[] = {
      {"another certificate",
       [](auto& c) { c.certificates = {rtc::DtlsCertificate::generate(testing::kWallClock)}; },
       "certificates"},
      {"another bundle policy", [](auto& c) { c.bundle_policy = RTCBundlePolicy::MaxBundle; },
       "bundle policy"},
      {"another multiplexing policy",
       [](auto& c) { c.rtcp_mux_policy = RTCRtcpMuxPolicy::Negotiate; }, "multiplexing"},
      {"another peer identity", [](auto& c) { c.peer_identity = std::string(1, 'x'); },
       "peer identity"},
      {"a URL that does not parse",
       [](auto& c) {
         c.ice_servers = {{{"stun:"}, "", ""}};
       },
       "the ICE server URL \"stun:\" is not valid"},
      {"a TURN server without credentials",
       [](auto& c) {
         c.ice_servers = {{{"turn:198.51.100.4:3478"}, "user", ""}};
       },
       "needs a user name and a credential"},
  };
  for (const auto& c : cases) {
    RTCConfiguration next = original;
    c.change(next);
    auto r = core->set_configuration(next);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().text.find(c.error), std::string::npos) << c.name << ": " << r.error().text;
  }
  EXPECT_TRUE(core->get_configuration().ice_servers.empty());

  RTCConfiguration next;
  next.ice_servers = {
      {{"stun:198.51.100.4:3478", "turn:198.51.100.4:3478?transport=udp"}, "user", "secret"}};
  next.ice_transport_policy = RTCIceTransportPolicy::Relay;
  ASSERT_TRUE(core->set_configuration(next).ok());
  EXPECT_EQ(core->get_configuration().ice_servers, next.ice_servers);
  EXPECT_EQ(core->get_configuration().ice_transport_policy, RTCIceTransportPolicy::Relay);
  EXPECT_EQ(core->get_configuration().certificates, original.certificates);

  // Creation checks the servers too.
  auto setup = testing::session_setup();
  setup.configuration.ice_servers = {{{"turns:"}, "u", "p"}};
  auto refused = PeerConnectionCore::create(std::move(setup), now, testing::kWallClock);
  ASSERT_FALSE(refused.ok());
}

TEST(Configuration, SettingsMapOntoTheAgent) {
  CoreSettings s;
  EXPECT_EQ(s.multicast_dns_switch(), 1);
  s.multicast_dns_mode = ice::MdnsMode::Disabled;
  s.ice_check_interval = 50ms;
  s.ice_srflx_acceptance_min_wait = 150ms;
  s.ice_max_binding_requests = 28;
  EXPECT_EQ(s.multicast_dns_switch(), 0);
  auto c = ice_agent_config(s, RTCIceTransportPolicy::Relay, true);
  EXPECT_EQ(c.check_interval, 50ms);
  EXPECT_EQ(c.srflx_acceptance_min_wait, 150ms);
  EXPECT_FALSE(c.failed_timeout);
  EXPECT_EQ(c.max_binding_requests, 28);
  EXPECT_EQ(c.multicast_dns_mode, ice::MdnsMode::Disabled);
  EXPECT_EQ(c.candidate_types, std::vector<ice::CandidateType>{ice::CandidateType::Relay});
  EXPECT_TRUE(c.is_controlling);
  EXPECT_EQ(ice_agent_config(CoreSettings{}, RTCIceTransportPolicy::All, false).check_interval,
            Duration::zero());  // the agent's default
}

TEST(SessionDescription, FactoriesParseAndTypesHaveTheirTexts) {
  auto bad = RTCSessionDescription::answer("v=0\r\nx\r\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, rtc::SessionDescription::parse("v=0\r\nx\r\n").error());
  EXPECT_EQ(RTCSessionDescription::rollback().sdp_type, RTCSdpType::Rollback);
  const std::pair<RTCSdpType, std::string_view> names[] = {{RTCSdpType::Unspecified, "Unspecified"},
                                                           {RTCSdpType::Offer, "offer"},
                                                           {RTCSdpType::Pranswer, "pranswer"},
                                                           {RTCSdpType::Answer, "answer"},
                                                           {RTCSdpType::Rollback, "rollback"}};
  for (size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(static_cast<size_t>(names[i].first), i);
    EXPECT_EQ(rtc::sdp_type_name(names[i].first), names[i].second);
  }
  EXPECT_EQ(peer_connection_state_text(RTCPeerConnectionState::Unspecified), "Unspecified");
  EXPECT_EQ(peer_connection_state_text(RTCPeerConnectionState::Closed), "closed");
  EXPECT_EQ(RTCRtpSenderId{0}.debug_text(), "RTCRtpSenderId(0)");
  EXPECT_EQ(RTCRtpReceiverId{3}.debug_text(), "RTCRtpReceiverId(3)");
}

}  // namespace
}  // namespace kestrovan::webrtc
