// Inbound datagrams: authentication before anything else, role conflicts, peer-reflexive
// candidates and the refusals with their texts.
#include <gtest/gtest.h>

#include "base/testing/recorded_log_test_support.h"
#include "ice/agent.h"
#include "ice/testing/agent_harness.h"
#include "rtc/stun_attributes.h"

namespace kestrovan::ice {
namespace {

using namespace std::chrono_literals;
using testing::AgentPairHarness;
using testing::LogCapture;

constexpr std::string_view kRemoteUfrag = "remo";
constexpr std::string_view kRemotePwd = "remote-password-123";

struct Fixture {
  std::unique_ptr<IceAgent> agent;
  SteadyTime now = SteadyTime{} + 1h;
  SocketAddress local = *SocketAddress::parse("10.0.0.1:1000");
  SocketAddress peer = *SocketAddress::parse("10.0.0.2:2000");

  // Started (the far side's credentials known) unless `started` is false.
  explicit Fixture(bool controlling, bool started = true) {
    agent = std::move(ice_agent_new(now, {.is_controlling = controlling}, nullptr)).value();
    (void)ice_add_local_candidate(*agent, now, testing::host("10.0.0.1", 1000));
    (void)ice_add_local_candidate(*agent, now,
                                  testing::relay("198.51.100.9", 3000, "10.0.0.1", 1000));
    if (started)
      start();
  }
  void start() {
    EXPECT_TRUE(ice_agent_start(*agent, now, agent->is_controlling, std::string(kRemoteUfrag),
                                std::string(kRemotePwd))
                    .ok());
    while (ice_agent_poll_event(*agent)) {
    }
  }

  // A binding request of the far side; `tweak` may add attributes before MESSAGE-INTEGRITY.
  rtc::StunMessage request(const std::function<void(rtc::StunMessage&)>& tweak = {},
                           std::string username = "",
                           std::string key = "") {
    rtc::StunMessage m(rtc::kMethodBinding, rtc::StunClass::Request,
                       *rtc::TransactionId::random(*rtc::openssl_crypto_provider()));
    EXPECT_TRUE(m.add_text(rtc::kAttrUsername, username.empty() ? agent->ufrag_pwd.ufrag + ":" +
                                                                      std::string(kRemoteUfrag)
                                                                : username)
                    .ok());
    if (tweak)
      tweak(m);
    EXPECT_TRUE(m.add_message_integrity(*rtc::openssl_crypto_provider(),
                                        as_bytes(key.empty() ? agent->ufrag_pwd.pwd : key))
                    .ok());
    EXPECT_TRUE(m.add_fingerprint().ok());
    return m;
  }
  Result<void, IceError> deliver(ByteSpan bytes, SocketAddress from, SocketAddress to) {
    return ice_agent_handle_inbound(*agent, {now, to, from, IceTransport::Udp, bytes});
  }
  Result<void, IceError> deliver(const rtc::StunMessage& m) {
    return deliver(m.bytes(), peer, local);
  }
  // `answer` is the agent's success response to `request`, signed with the local password, the
  // sender's address mapped.
  void expect_answer(const rtc::StunMessage& answer,
                     const rtc::StunMessage& request,
                     std::string_view mapped) const {
    EXPECT_EQ(answer.cls(), rtc::StunClass::SuccessResponse);
    EXPECT_EQ(answer.transaction_id(), request.transaction_id());
    EXPECT_TRUE(
        answer.check_integrity(*rtc::openssl_crypto_provider(), as_bytes(agent->ufrag_pwd.pwd))
            .ok());
    EXPECT_EQ(rtc::read_xor_address(answer, rtc::kAttrXorMappedAddress)->to_string(), mapped);
  }
  std::vector<rtc::StunMessage> sent() {
    std::vector<rtc::StunMessage> out;
    while (auto d = ice_agent_poll_datagram(*agent))
      out.push_back(std::move(rtc::StunMessage::decode(d->payload)).value());
    return out;
  }
};

TEST(IceInbound, AForgedRequestChangesNothing) {
  Fixture f(true);
  uint64_t theirs = ~uint64_t{0};
  auto forged = f.request([&](rtc::StunMessage& m) { (void)add_ice_controlling(m, theirs); }, "",
                          "not-the-local-password");
  auto r = f.deliver(forged);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "integrity check failed");
  EXPECT_TRUE(f.agent->is_controlling) << "no role switch from an unauthenticated packet";
  EXPECT_TRUE(f.sent().empty()) << "no 487, no answer";
  EXPECT_TRUE(f.agent->remote_candidates.empty()) << "no peer-reflexive candidate";
  EXPECT_FALSE(ice_agent_poll_event(*f.agent));

  auto reversed = f.request({}, std::string(kRemoteUfrag) + ":" + f.agent->ufrag_pwd.ufrag);
  r = f.deliver(reversed);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "username mismatch expected(" + f.agent->ufrag_pwd.ufrag +
                                ":remo) actual(remo:" + f.agent->ufrag_pwd.ufrag + ")");
  EXPECT_TRUE(f.agent->remote_candidates.empty());
}

TEST(IceInbound, AnAuthenticatedRoleConflictIsAnsweredAndSwitches) {
  Fixture f(true);
  f.agent->tie_breaker = 5;
  (void)ice_add_remote_candidate(*f.agent, f.now, testing::host("10.0.0.2", 2000));
  f.sent();
  auto m = f.request([](rtc::StunMessage& m) { (void)add_ice_controlling(m, 6); });
  ASSERT_TRUE(f.deliver(m).ok());
  EXPECT_FALSE(f.agent->is_controlling);
  auto out = f.sent();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].cls(), rtc::StunClass::ErrorResponse);
  EXPECT_EQ(rtc::read_error_code(out[0])->code, 487);
  EXPECT_EQ(rtc::read_error_code(out[0])->reason, "Role Conflict");
  f.expect_answer(out[1], m, "10.0.0.2:2000");  // then handled as a controlled agent
  EXPECT_EQ(out[2].cls(), rtc::StunClass::Request) << "a triggered check";
  EXPECT_TRUE(out[2].has(rtc::kAttrIceControlled));
  auto e = ice_agent_poll_event(*f.agent);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, IceAgentEvent::Kind::RoleChanged);

  // A smaller remote tie-breaker: 487, the role stays.
  Fixture g(true);
  g.agent->tie_breaker = 7;
  (void)ice_add_remote_candidate(*g.agent, g.now, testing::host("10.0.0.2", 2000));
  g.sent();
  ASSERT_TRUE(
      g.deliver(g.request([](rtc::StunMessage& m) { (void)add_ice_controlling(m, 6); })).ok());
  EXPECT_TRUE(g.agent->is_controlling);
  EXPECT_EQ(rtc::read_error_code(g.sent()[0])->code, 487);
}

TEST(IceInbound, PeerReflexivePriorities) {
  struct Case {
    std::string_view name;
    std::string_view from;
    std::optional<uint32_t> priority;
    uint32_t expected;
  } cases[] = {
      {"announced", "10.0.0.2:2000", (110u << 24) | 0x00ABCDEF, (110u << 24) | 0x00ABCDEF},
      {"through our relay", "198.51.100.9:4000", (110u << 24) | 0x00ABCDEF, 0x00ABCDEF},
      {"none announced", "10.0.0.2:2000", std::nullopt, 1862270975},
      {"none, through our relay", "198.51.100.9:4000", std::nullopt, 1},
  };
  for (const auto& c : cases) {
    Fixture f(false);
    auto m = f.request([&](rtc::StunMessage& m) {
      if (c.priority)
        (void)add_priority(m, *c.priority);
    });
    ASSERT_TRUE(f.deliver(m.bytes(), *SocketAddress::parse(c.from), f.local).ok()) << c.name;
    ASSERT_EQ(f.agent->remote_candidates.size(), 1u) << c.name;
    const auto& prflx = f.agent->remote_candidates[0];
    EXPECT_EQ(prflx.candidate_type, CandidateType::PeerReflexive);
    EXPECT_EQ(candidate_priority(prflx), c.expected) << c.name;
    EXPECT_TRUE(prflx.last_received) << c.name;
  }
}

TEST(IceInbound, RefusalsWithTheirTexts) {
  Fixture f(false);
  Bytes stunlike = f.request().bytes();
  Bytes short19(stunlike.begin(), stunlike.begin() + 19);
  Bytes no_cookie = stunlike;
  no_cookie[4] = std::byte{0};
  EXPECT_EQ(f.deliver(short19, f.peer, f.local).error().text, "non-STUN message from STUN server");
  EXPECT_EQ(f.deliver(no_cookie, f.peer, f.local).error().text,
            "non-STUN message from STUN server");
  EXPECT_TRUE(f.deliver(stunlike, *SocketAddress::parse("10.0.0.2:5353"), f.local).ok())
      << "the mDNS path";
  EXPECT_TRUE(f.agent->remote_candidates.empty());
  EXPECT_EQ(f.deliver(stunlike, f.peer, *SocketAddress::parse("10.0.0.1:9")).error().text,
            "unhandled STUN packet");

  rtc::StunMessage alloc(rtc::kMethodAllocate, rtc::StunClass::Request, {});
  EXPECT_EQ(f.deliver(alloc).error().text, "unhandled STUN packet");
}

TEST(IceInbound, ASuccessResponseWithABadIntegrityLeavesThePendingRequest) {
  Fixture f(true);
  (void)ice_add_remote_candidate(*f.agent, f.now, testing::host("10.0.0.2", 2000));
  pingAllCandidates(*f.agent, f.now);
  auto check = f.sent().at(0);
  size_t pending = f.agent->pending_binding_requests.size();
  ASSERT_GE(pending, 1u);
  rtc::StunMessage answer(rtc::kMethodBinding, rtc::StunClass::SuccessResponse,
                          check.transaction_id());
  ASSERT_TRUE(rtc::add_xor_address(answer, rtc::kAttrXorMappedAddress, f.local).ok());
  ASSERT_TRUE(
      answer.add_message_integrity(*rtc::openssl_crypto_provider(), as_bytes("wrong-password-123"))
          .ok());
  EXPECT_EQ(f.deliver(answer).error().text, "integrity check failed");
  EXPECT_EQ(f.agent->pending_binding_requests.size(), pending);
  EXPECT_EQ(f.agent->pairs[0].state, CandidatePairState::InProgress);
}

TEST(IceInbound, TheControlledSideFollowsUseCandidateOnlyOnSucceededPairs) {
  Fixture f(false);
  (void)ice_add_remote_candidate(*f.agent, f.now, testing::host("10.0.0.2", 2000));
  (void)ice_add_remote_candidate(*f.agent, f.now, testing::host("10.0.0.3", 3000));
  auto direct = *ice_find_pair(*f.agent, 0, 1);  // host 10.0.0.1:1000 <-> 10.0.0.3:3000
  f.agent->pairs[0].state = CandidatePairState::Succeeded;
  f.agent->pairs[direct].state = CandidatePairState::Succeeded;
  ice_set_selected_pair(*f.agent, f.now, 0);
  f.sent();

  auto nominate = [](rtc::StunMessage& m) {
    (void)add_use_candidate(m);
    (void)add_ice_controlling(m, 1);
  };
  auto m = f.request(nominate);
  ASSERT_TRUE(f.deliver(m.bytes(), *SocketAddress::parse("10.0.0.3:3000"), f.local).ok());
  EXPECT_EQ(f.agent->selected, direct) << "a renomination switches the selection";
  auto out = f.sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].cls(), rtc::StunClass::SuccessResponse);

  // Not yet Succeeded: no answer now, a check instead.
  f.agent->pairs[direct].state = CandidatePairState::InProgress;
  ice_set_selected_pair(*f.agent, f.now, 0);
  ASSERT_TRUE(
      f.deliver(f.request(nominate).bytes(), *SocketAddress::parse("10.0.0.3:3000"), f.local).ok());
  EXPECT_EQ(f.agent->selected, 0u);
  out = f.sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].cls(), rtc::StunClass::Request);
}

// The offerer hears the answerer's checks before the answer brings the far side's credentials.
TEST(IceInbound, ACheckBeforeTheFarSidesCredentialsIsAnsweredThenFollowedUpWhenTheyCome) {
  Fixture f(true, /*started=*/false);
  RecordedLog log;
  auto controlled = [](rtc::StunMessage& m) { (void)add_ice_controlled(m, 1); };
  auto check = f.request(controlled, f.agent->ufrag_pwd.ufrag + ":" + std::string(kRemoteUfrag));
  ASSERT_TRUE(f.deliver(check).ok());
  auto out = f.sent();
  ASSERT_EQ(out.size(), 1u);
  f.expect_answer(out[0], check, "10.0.0.2:2000");
  EXPECT_TRUE(f.agent->remote_candidates.empty()) << "nothing learned before the credentials";
  EXPECT_TRUE(f.agent->pairs.empty());

  // A retransmission is answered again and kept once.
  ASSERT_TRUE(f.deliver(check).ok());
  EXPECT_EQ(f.sent().size(), 1u);
  // Only our half of USERNAME can be checked yet: a request naming another sender is answered
  // too, and dropped once the credentials show it is not the far side's.
  auto stranger = f.request(controlled, f.agent->ufrag_pwd.ufrag + ":other");
  ASSERT_TRUE(f.deliver(stranger.bytes(), *SocketAddress::parse("10.0.0.3:3000"), f.local).ok());
  EXPECT_EQ(f.sent().size(), 1u);
  EXPECT_EQ(f.agent->early_checks.size(), 2u);
  for (const auto& line : log.lines())
    EXPECT_GT(line.level, log::Level::Warn) << line.message;

  f.start();
  EXPECT_TRUE(f.agent->early_checks.empty());
  ASSERT_EQ(f.agent->remote_candidates.size(), 1u) << "the stranger is not learned";
  EXPECT_EQ(f.agent->remote_candidates[0].candidate_type, CandidateType::PeerReflexive);
  EXPECT_EQ(f.agent->remote_candidates[0].resolved_addr.to_string(), "10.0.0.2:2000");
  EXPECT_TRUE(f.agent->remote_candidates[0].last_received);
  out = f.sent();
  ASSERT_EQ(out.size(), 1u) << "a triggered check, no second answer";
  EXPECT_EQ(out[0].cls(), rtc::StunClass::Request);
  EXPECT_EQ(rtc::read_text(out[0], rtc::kAttrUsername).value(),
            std::string(kRemoteUfrag) + ":" + f.agent->ufrag_pwd.ufrag);
  EXPECT_TRUE(log.contains("discard message from (10.0.0.3:3000), username mismatch"));
}

TEST(IceInbound, BeforeTheFarSidesCredentialsTheLocalOnesAreStillChecked) {
  Fixture f(true, /*started=*/false);
  const std::string ours = f.agent->ufrag_pwd.ufrag;
  rtc::StunMessage answer(rtc::kMethodBinding, rtc::StunClass::SuccessResponse,
                          *rtc::TransactionId::random(*rtc::openssl_crypto_provider()));
  ASSERT_TRUE(
      answer.add_message_integrity(*rtc::openssl_crypto_provider(), as_bytes(kRemotePwd)).ok());
  struct Case {
    std::string_view name;
    Bytes datagram;
    std::string error;
  } cases[] = {
      {"signed with another password", f.request({}, "", "not-the-local-password").bytes(),
       "integrity check failed"},
      {"another agent's ufrag", f.request({}, "else:remo").bytes(),
       "username mismatch expected(" + ours + ":...) actual(else:remo)"},
      {"no sender half", f.request({}, ours + ":").bytes(),
       "username mismatch expected(" + ours + ":...) actual(" + ours + ":)"},
      {"a success response, which cannot be checked yet", answer.bytes(), "password is empty"},
  };
  for (const auto& c : cases) {
    auto r = f.deliver(c.datagram, f.peer, f.local);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text, c.error) << c.name;
  }
  EXPECT_TRUE(f.sent().empty());
  EXPECT_TRUE(f.agent->early_checks.empty());
  f.start();
  EXPECT_TRUE(f.agent->remote_candidates.empty());
  EXPECT_TRUE(f.sent().empty());
}

// The role before the start is only the agent's default: an early role conflict is answered like
// any check and settled at the start; a nomination waits for its pair.
TEST(IceInbound, EarlyRoleConflictsAreSettledAtTheStartAndNominationsWait) {
  Fixture f(true, /*started=*/false);
  f.agent->tie_breaker = 5;
  auto conflict = f.request([](rtc::StunMessage& m) { (void)add_ice_controlling(m, 6); });
  ASSERT_TRUE(f.deliver(conflict).ok());
  auto nomination = f.request([](rtc::StunMessage& m) {
    (void)add_use_candidate(m);
    (void)add_ice_controlling(m, 6);
  });
  ASSERT_TRUE(f.deliver(nomination.bytes(), *SocketAddress::parse("10.0.0.3:3000"), f.local).ok());
  auto out = f.sent();
  ASSERT_EQ(out.size(), 1u) << "the nomination is not answered yet";
  EXPECT_EQ(out[0].cls(), rtc::StunClass::SuccessResponse);
  EXPECT_EQ(out[0].transaction_id(), conflict.transaction_id());
  EXPECT_EQ(f.agent->early_checks.size(), 2u);

  f.start();
  EXPECT_FALSE(f.agent->is_controlling) << "the larger remote tie-breaker wins";
  out = f.sent();
  ASSERT_EQ(out.size(), 2u);
  for (const auto& m : out) {
    EXPECT_EQ(m.cls(), rtc::StunClass::Request) << "triggered checks; no 487, no second answer";
    EXPECT_TRUE(m.has(rtc::kAttrIceControlled));
  }
}

TEST(IceInbound, EarlyChecksAreBoundedAndARestartForgetsThem) {
  Fixture f(true, /*started=*/false);
  for (size_t i = 0; i < kMaxEarlyChecks + 5; ++i) {
    SocketAddress from{*IpAddress::parse("10.0.0.2"), static_cast<uint16_t>(2000 + i)};
    ASSERT_TRUE(f.deliver(f.request().bytes(), from, f.local).ok());
  }
  EXPECT_EQ(f.sent().size(), kMaxEarlyChecks + 5) << "every one answered";
  EXPECT_EQ(f.agent->early_checks.size(), kMaxEarlyChecks);
  ice_agent_restart(*f.agent, f.now, /*keep_local_candidates=*/true);
  EXPECT_TRUE(f.agent->early_checks.empty());
}

// As the stack makes them: both agents controlled until their start sets the role.
TEST(IceInbound, AgentsConnectWhenTheAnswerersChecksComeFirst) {
  AgentPairHarness h({}, {});
  RecordedLog log;
  h.add_hosts();
  ASSERT_TRUE(ice_agent_start(*h.b, h.now, false, h.a->ufrag_pwd.ufrag, h.a->ufrag_pwd.pwd).ok());
  h.run_for(500ms);
  EXPECT_FALSE(h.a->early_checks.empty());
  ASSERT_FALSE(h.b->pairs.empty());
  EXPECT_EQ(h.b->pairs[0].state, CandidatePairState::Succeeded) << "answered before the answer";
  ASSERT_TRUE(ice_agent_start(*h.a, h.now, true, h.b->ufrag_pwd.ufrag, h.b->ufrag_pwd.pwd).ok());
  ASSERT_TRUE(h.run_until([&] { return h.connected(); }, 5s));
  EXPECT_FALSE(log.contains("remote_credentials.is_none"));
  for (const auto& line : log.lines())
    EXPECT_GT(line.level, log::Level::Warn) << line.message;
}

TEST(IceInbound, AgentsResolveARoleConflictAndConnect) {
  for (bool both_controlling : {true, false}) {
    AgentPairHarness h({.is_controlling = both_controlling}, {.is_controlling = both_controlling});
    h.add_hosts();
    h.start(both_controlling, both_controlling);
    ASSERT_TRUE(h.run_until([&] { return h.connected(); }, 5s)) << both_controlling;
    EXPECT_NE(h.a->is_controlling, h.b->is_controlling);
    EXPECT_EQ(h.a->remote_candidates[h.a->pairs[*h.a->selected].remote].resolved_addr, h.addr_b);
    EXPECT_EQ(h.b->remote_candidates[h.b->pairs[*h.b->selected].remote].resolved_addr, h.addr_a);
  }
}

}  // namespace
}  // namespace kestrovan::ice
