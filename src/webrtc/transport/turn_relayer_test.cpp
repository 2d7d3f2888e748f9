// The TURN relayer on a table resolver and a manual clock, against a scripted TURN server: which
// clients it makes, its candidates and end marker, permissions and the datagrams held for them,
// which received datagrams it takes, credential rotation and the end of its allocations.
#include <gtest/gtest.h>

#include "ice/candidate.h"
#include "rtc/stun_attributes.h"
#include "runtime/testing/fake_runtime.h"
#include "webrtc/transport/turn_relayer.h"

namespace kestrovan::webrtc {

using namespace kestrovan::runtime;
namespace {

using namespace std::chrono_literals;

SocketAddress addr(std::string_view text) {
  return *SocketAddress::parse(text);
}

Bytes text_bytes(std::string_view text) {
  auto b = as_bytes(text);
  return Bytes(b.begin(), b.end());
}

// The server's side: answers each request the relayer sends, without authentication.
struct ScriptedServer {
  SocketAddress relayed = addr("198.51.100.1:50000");
  bool refuse_permissions = false;
  std::vector<rtc::StunMessage> requests;
  std::vector<rtc::StunMessage> indications;

  std::optional<TaggedDatagram> answer(const TaggedDatagram& sent, SteadyTime now) {
    auto m = rtc::StunMessage::decode(sent.payload);
    EXPECT_TRUE(m.ok());
    if (!m)
      return std::nullopt;
    if (m->cls() == rtc::StunClass::Indication) {
      indications.push_back(*m);
      return std::nullopt;
    }
    requests.push_back(*m);
    bool ok = !(m->method() == rtc::kMethodCreatePermission && refuse_permissions);
    rtc::StunMessage reply(m->method(),
                           ok ? rtc::StunClass::SuccessResponse : rtc::StunClass::ErrorResponse,
                           m->transaction_id());
    if (!ok) {
      EXPECT_TRUE(rtc::add_error_code(reply, 403).ok());
    }
    if (ok && m->method() == rtc::kMethodAllocate) {
      EXPECT_TRUE(rtc::add_xor_address(reply, rtc::kAttrXorRelayedAddress, relayed).ok());
      EXPECT_TRUE(reply.add_u32(rtc::kAttrLifetime, 600).ok());
    }
    return TaggedDatagram{now,          sent.local_addr, sent.peer_addr, TransportProtocol::Udp,
                          std::nullopt, reply.bytes()};
  }

  // A Data indication from `from` carrying `text`, as the server relays it.
  TaggedDatagram data(const TaggedDatagram& to,
                      const SocketAddress& from,
                      std::string_view text,
                      SteadyTime now) {
    rtc::StunMessage m(rtc::kMethodData, rtc::StunClass::Indication,
                       *rtc::TransactionId::random(*rtc::openssl_crypto_provider()));
    EXPECT_TRUE(rtc::add_xor_address(m, rtc::kAttrXorPeerAddress, from).ok());
    EXPECT_TRUE(m.add(rtc::kAttrData, text_bytes(text)).ok());
    return TaggedDatagram{now,          to.local_addr, to.peer_addr, TransportProtocol::Udp,
                          std::nullopt, m.bytes()};
  }

  size_t count(uint16_t method) const {
    return static_cast<size_t>(std::count_if(requests.begin(), requests.end(),
                                             [&](const auto& m) { return m.method() == method; }));
  }
};

struct RelayerTest : ::testing::Test {
  platform::ManualClock clock;
  std::shared_ptr<testing::TableRuntime> rt = std::make_shared<testing::TableRuntime>(clock);
  testing::LogCapture logs{std::string(kTurnRelayerLog)};
  ScriptedServer server;
  const SocketAddress local = addr("192.0.2.1:5000");
  const SocketAddress server_addr = addr("198.51.100.1:3478");
  const SocketAddress peer = addr("203.0.113.7:6000");
  TaggedDatagram last_request;  // the datagram of the last request answered

  void SetUp() override { rt->names["turn.test:3478"] = {server_addr}; }

  TurnRelayer make(std::vector<SocketAddress> locals,
                   std::vector<RTCIceServer> servers,
                   RTCIceTransportPolicy policy = RTCIceTransportPolicy::All) {
    return turn_relayer_new(std::move(locals), std::move(servers), policy, std::nullopt, rt,
                            rtc::openssl_crypto_provider());
  }
  TurnRelayer make_one(std::vector<std::string> urls = {"turn:turn.test"}) {
    return make({local}, {RTCIceServer{std::move(urls), "user", "pass"}});
  }

  void gather(TurnRelayer& r) {
    rt->runtime_block_on(
        [](TurnRelayer& r) -> Task { EXPECT_TRUE((co_await turn_relayer_gather(r)).ok()); }(r));
  }

  // "relay <address> <url>" or "end", in queue order.
  static std::vector<std::string> events(TurnRelayer& r) {
    std::vector<std::string> out;
    while (auto e = turn_relayer_handle_event(r)) {
      if (std::holds_alternative<EndOfCandidates>(*e)) {
        out.push_back("end");
        continue;
      }
      const auto& c = std::get<LocalCandidate>(*e).candidate;
      auto parsed = ice::unmarshal_candidate(c.candidate.substr(10));
      EXPECT_TRUE(parsed.ok()) << c.candidate;
      if (!parsed)
        continue;
      EXPECT_EQ(parsed->candidate_type, ice::CandidateType::Relay);
      EXPECT_EQ(c.sdp_mid, "");
      out.push_back(
          fmt::format("relay {}:{} {}", parsed->address, parsed->port, c.url.value_or("(no url)")));
    }
    return out;
  }

  static std::vector<TaggedDatagram> transmits(TurnRelayer& r) {
    std::vector<TaggedDatagram> out;
    while (auto t = turn_relayer_collect_transmits(r))
      out.push_back(std::move(*t));
    return out;
  }

  // Sends what the relayer queued to the scripted server and hands back the answers it accepts.
  // Datagrams to other servers go unanswered.
  void exchange(TurnRelayer& r) {
    for (const auto& t : transmits(r)) {
      if (!(t.peer_addr == server_addr))
        continue;
      if (auto reply = server.answer(t, clock.steady_now())) {
        last_request = t;
        if (turn_relayer_accepts(r, *reply)) {
          ASSERT_TRUE(turn_relayer_handle_datagram(r, *reply).ok());
        }
      }
    }
  }

  // Gathered and allocated: the candidate and the end marker are taken.
  TurnRelayer allocated() {
    auto r = make_one();
    gather(r);
    exchange(r);
    EXPECT_EQ(events(r).size(), 2u);
    return r;
  }

  TaggedDatagram to_peer(const SocketAddress& to, std::string_view text) {
    return TaggedDatagram{clock.steady_now(),     server.relayed, to,
                          TransportProtocol::Udp, std::nullopt,   text_bytes(text)};
  }

  // The payload texts of the Send indications the server got, in order.
  std::vector<std::string> sent_texts() {
    std::vector<std::string> out;
    for (const auto& m : server.indications) {
      const auto* data = m.find(rtc::kAttrData);
      out.emplace_back(
          data ? std::string(reinterpret_cast<const char*>(data->value.data()), data->value.size())
               : "?");
    }
    return out;
  }
};

TEST_F(RelayerTest, GathersNothingFromWhatItCannotRelayAndStillEnds) {
  struct Case {
    std::vector<SocketAddress> locals;
    std::vector<std::string> urls;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {{local}, {}, {}},
      {{}, {"turn:turn.test"}, {}},
      {{local},
       {"turns:turn.test", "turn:turn.test?transport=tcp", "stun:turn.test"},
       {"WARN Skipping unsupported secure TURN url turns:turn.test:5349?transport=tcp",
        "WARN Skipping unsupported non-UDP TURN url turn:turn.test:3478?transport=tcp"}},
      {{local},
       {"turn:nowhere.test"},
       {"ERROR Failed to resolve TURN server nowhere.test:3478: No route to host"}},
  };
  for (const auto& c : cases) {
    testing::LogCapture case_logs{std::string(kTurnRelayerLog)};
    auto r = make(c.locals, {RTCIceServer{c.urls, "user", "pass"}});
    gather(r);
    EXPECT_EQ(events(r), std::vector<std::string>{"end"});
    EXPECT_EQ(r.state, TurnGatherState::Complete);
    EXPECT_TRUE(r.clients.empty());
    EXPECT_EQ(case_logs.lines(), c.logged);
  }
}

TEST_F(RelayerTest, AServerWhoseUrlsDoNotParseIsSkipped) {
  auto r = make({local}, {RTCIceServer{{"turn:turn.test", "bogus"}, "u", "p"},
                          RTCIceServer{{"turn:turn.test"}, "user", "pass"}});
  gather(r);
  EXPECT_EQ(r.clients.size(), 1u);
  ASSERT_FALSE(logs.lines().empty());
  EXPECT_TRUE(logs.lines()[0].starts_with("ERROR Skipping ICE server whose urls do not parse: "))
      << logs.lines()[0];
  exchange(r);
  EXPECT_EQ(events(r).back(), "end");
}

TEST_F(RelayerTest, OneClientPerLocalAddressTowardsTheServerOfItsFamily) {
  rt->names["dual.test:3478"] = {addr("[2001:db8::1]:3478"), server_addr};
  const auto second = addr("192.0.2.2:5001");
  const auto v6 = addr("[2001:db8::5]:5002");
  auto r = make({local, second, v6},
                {RTCIceServer{{"turn:dual.test", "turn:turn.test"}, "user", "pass"}});
  gather(r);
  // The IPv6 local address gets the IPv6 server; the second URL names the same IPv4 server, so it
  // shares the two IPv4 clients.
  ASSERT_EQ(r.clients.size(), 3u);
  EXPECT_EQ(r.clients[0].first, (FourTuple{local, server_addr}));
  EXPECT_EQ(r.clients[1].first, (FourTuple{second, server_addr}));
  EXPECT_EQ(r.clients[2].first, (FourTuple{v6, addr("[2001:db8::1]:3478")}));
  EXPECT_TRUE(
      logs.contains("DEBUG TURN allocation started from 192.0.2.1:5000 to 198.51.100.1:3478 via "
                    "turn:dual.test:3478?transport=udp"));
  EXPECT_EQ(r.state, TurnGatherState::Gathering);
}

TEST_F(RelayerTest, AnAllocationBecomesARelayCandidateThenTheEnd) {
  auto r = make_one();
  gather(r);
  EXPECT_TRUE(events(r).empty());
  exchange(r);
  ASSERT_EQ(server.count(rtc::kMethodAllocate), 1u);
  EXPECT_EQ(events(r), (std::vector<std::string>{
                           "relay 198.51.100.1:50000 turn:turn.test:3478?transport=udp", "end"}));
  EXPECT_EQ(r.state, TurnGatherState::Complete);
  EXPECT_TRUE(turn_relayer_has_local_addr(r, server.relayed));
  // The candidate's related address is the local one the client sends from.
  ASSERT_TRUE(turn_relayer_relay_candidates(r).ok());
  auto again = turn_relayer_handle_event(r);
  ASSERT_TRUE(again && std::holds_alternative<LocalCandidate>(*again));
  EXPECT_NE(std::get<LocalCandidate>(*again).candidate.candidate.find(
                "typ relay raddr 192.0.2.1 rport 5000"),
            std::string::npos);
  // A gather once complete gives the candidate again and another end marker, and no allocation.
  gather(r);
  EXPECT_EQ(events(r), (std::vector<std::string>{
                           "relay 198.51.100.1:50000 turn:turn.test:3478?transport=udp", "end"}));
  EXPECT_TRUE(transmits(r).empty());
}

TEST_F(RelayerTest, ATimedOutAllocationEndsTheGatheringWithoutACandidate) {
  auto r = make_one();
  gather(r);
  std::vector<std::string> seen;
  while (auto t = turn_relayer_next_timeout(r)) {
    transmits(r);
    clock.advance(*t - clock.steady_now());
    ASSERT_TRUE(turn_relayer_handle_timeout(r, clock.steady_now()).ok());
    for (auto& e : events(r))
      seen.push_back(e);
  }
  EXPECT_EQ(seen, std::vector<std::string>{"end"});
  ASSERT_EQ(logs.lines().size(), 2u);
  EXPECT_TRUE(logs.lines()[1].starts_with("ERROR TURN transaction timed out: TransactionId(["))
      << logs.lines()[1];
  EXPECT_TRUE(r.clients[0].second.finished);
  EXPECT_FALSE(r.clients[0].second.relayed_addr);
}

TEST_F(RelayerTest, HoldsTheNewest64ForAPeerAndAsksForOnePermission) {
  auto r = allocated();
  for (int i = 0; i < 65; ++i)
    ASSERT_TRUE(turn_relay_outbound(r, to_peer(peer, std::to_string(i))).ok());
  // Another port of the same peer waits on the same request (permissions are per IP).
  const auto other_port = addr("203.0.113.7:6001");
  ASSERT_TRUE(turn_relay_outbound(r, to_peer(other_port, "other")).ok());
  exchange(r);
  EXPECT_EQ(server.count(rtc::kMethodCreatePermission), 1u);
  EXPECT_TRUE(server.indications.empty());
  // The grant came in with the answer; the next event step sends what was held, in order.
  events(r);
  exchange(r);
  std::vector<std::string> expected;
  for (int i = 1; i < 65; ++i)
    expected.push_back(std::to_string(i));
  expected.push_back("other");
  EXPECT_EQ(sent_texts(), expected);
  EXPECT_TRUE(r.buffered.empty());
  EXPECT_TRUE(r.permission_pending.empty());
  // With the permission in place datagrams go at once.
  ASSERT_TRUE(turn_relay_outbound(r, to_peer(peer, "now")).ok());
  exchange(r);
  EXPECT_EQ(sent_texts().back(), "now");
}

TEST_F(RelayerTest, ARefusedPermissionDropsWhatWasHeldAndTheNextDatagramAsksAgain) {
  server.refuse_permissions = true;
  auto r = allocated();
  ASSERT_TRUE(turn_relay_outbound(r, to_peer(peer, "a")).ok());
  exchange(r);
  events(r);
  EXPECT_TRUE(logs.contains("ERROR TURN permission request failed: TURN error 403 Forbidden"));
  EXPECT_TRUE(r.buffered.empty());
  ASSERT_TRUE(turn_relay_outbound(r, to_peer(peer, "b")).ok());
  exchange(r);
  EXPECT_EQ(server.count(rtc::kMethodCreatePermission), 2u);
  EXPECT_TRUE(server.indications.empty());
}

TEST_F(RelayerTest, DatagramsBehindANoPermissionErrorGoBackInOrder) {
  auto r = allocated();
  for (std::string_view t : {"1", "2", "3"})
    ASSERT_TRUE(turn_relay_outbound(r, to_peer(peer, t)).ok());
  ASSERT_EQ(r.permission_requests.size(), 1u);
  // Make the request's grant flush a pair whose IP the client has no permission for.
  const auto stranger = addr("203.0.113.99:7000");
  const FourTuple held{server.relayed, stranger};
  auto node = r.buffered.extract(FourTuple{server.relayed, peer});
  node.key() = held;
  r.buffered.insert(std::move(node));
  r.permission_requests.begin()->second = held;
  r.permission_pending.clear();
  r.permission_pending[held] = rtc::TransactionId{};
  exchange(r);
  events(r);
  ASSERT_TRUE(r.buffered.contains(held));
  std::vector<std::string> left;
  for (const auto& d : r.buffered[held])
    left.emplace_back(reinterpret_cast<const char*>(d.payload.data()), d.payload.size());
  EXPECT_EQ(left, (std::vector<std::string>{"1", "2", "3"}));
}

TEST_F(RelayerTest, WhatPeersSendComesBackOnTheRelayedAddress) {
  auto r = allocated();
  ASSERT_TRUE(turn_relay_outbound(r, to_peer(peer, "hello")).ok());
  exchange(r);
  events(r);
  auto data = server.data(last_request, peer, "back", clock.steady_now());
  ASSERT_TRUE(turn_relayer_accepts(r, data));
  ASSERT_TRUE(turn_relayer_handle_datagram(r, data).ok());
  events(r);
  auto in = turn_relayer_next_inbound(r);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->local_addr, server.relayed);
  EXPECT_EQ(in->peer_addr, peer);
  EXPECT_EQ(in->payload, text_bytes("back"));
  EXPECT_FALSE(turn_relayer_next_inbound(r));
}

TEST_F(RelayerTest, OutboundFromAnUnknownRelayedAddressFails) {
  auto r = allocated();
  TaggedDatagram d = to_peer(peer, "x");
  d.local_addr = addr("198.51.100.1:50001");
  auto sent = turn_relay_outbound(r, d);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().text,
            "unknown relay local address 198.51.100.1:50001 for outbound packet");
}

// Only the client's own server speaks ChannelData and indications; the viewer's keepalives and
// a forged ChannelData from another port go past the relayer.
TEST_F(RelayerTest, AcceptsOnlyWhatItsServerSendsAndAnswersItWaitsFor) {
  auto r = make_one();
  gather(r);
  auto allocate = transmits(r);
  ASSERT_EQ(allocate.size(), 1u);
  const auto allocate_id = rtc::StunMessage::decode(allocate[0].payload)->transaction_id();
  auto stun = [&](uint16_t method, rtc::StunClass cls, rtc::TransactionId id) {
    return rtc::StunMessage(method, cls, id).bytes();
  };
  const auto other_id = *rtc::TransactionId::random(*rtc::openssl_crypto_provider());
  const Bytes channel_data = {std::byte{0x40}, std::byte{0x00}, std::byte{0x00}, std::byte{0x01},
                              std::byte{0x7f}};
  struct Case {
    const char* what;
    SocketAddress from;
    SocketAddress to;
    Bytes payload;
    bool accepted;
  };
  const Case cases[] = {
      {"ChannelData from the server", server_addr, local, channel_data, true},
      {"ChannelData from the server on another socket", server_addr, addr("192.0.2.1:5999"),
       channel_data, true},
      {"ChannelData from another port", addr("198.51.100.1:3479"), local, channel_data, false},
      {"ChannelData longer than its datagram",
       server_addr,
       local,
       {std::byte{0x40}, std::byte{0x00}, std::byte{0x00}, std::byte{0x10}, std::byte{0x7f}},
       false},
      {"a Binding indication from the viewer", peer, local,
       stun(rtc::kMethodBinding, rtc::StunClass::Indication, other_id), false},
      {"a Data indication from the server", server_addr, local,
       stun(rtc::kMethodData, rtc::StunClass::Indication, other_id), true},
      {"the answer to the Allocate", server_addr, local,
       stun(rtc::kMethodAllocate, rtc::StunClass::ErrorResponse, allocate_id), true},
      {"an answer nobody waits for", server_addr, local,
       stun(rtc::kMethodAllocate, rtc::StunClass::SuccessResponse, other_id), false},
      {"a request", server_addr, local,
       stun(rtc::kMethodBinding, rtc::StunClass::Request, other_id), false},
      {"three bytes", server_addr, local, Bytes(3), false},
      {"RTP", server_addr, local, Bytes(40, std::byte{0x80}), false},
  };
  for (const auto& c : cases) {
    TaggedDatagram d{clock.steady_now(),     c.to,         c.from,
                     TransportProtocol::Udp, std::nullopt, c.payload};
    EXPECT_EQ(turn_relayer_accepts(r, d), c.accepted) << c.what;
  }
}

TEST_F(RelayerTest, NewPasswordsRotateInPlace) {
  auto r = allocated();
  const size_t refreshes = server.count(rtc::kMethodRefresh);
  turn_credentials_rotate(r, {RTCIceServer{{"turn:turn.test"}, "user", "new-pass"}},
                          RTCIceTransportPolicy::All);
  EXPECT_TRUE(logs.contains(
      "DEBUG TURN credentials rotated for 192.0.2.1:5000 via turn:turn.test:3478?transport=udp, "
      "allocation kept"));
  exchange(r);
  EXPECT_EQ(server.count(rtc::kMethodRefresh), refreshes + 1);
  EXPECT_TRUE(events(r).empty());
  EXPECT_EQ(r.state, TurnGatherState::Complete);
  EXPECT_TRUE(turn_relayer_has_local_addr(r, server.relayed));
  EXPECT_EQ(r.ice_servers[0].credential, "new-pass");
}

TEST_F(RelayerTest, AnythingElseResetsAndEndsTheAllocations) {
  rt->names["turn2.test:3478"] = {addr("198.51.100.2:3478")};
  const RTCIceServer first{{"turn:turn.test"}, "user", "pass"};
  const RTCIceServer silent{{"turn:turn2.test"}, "user", "pass"};  // never answers
  struct Case {
    const char* what;
    std::vector<RTCIceServer> before;
    std::vector<RTCIceServer> after;
    RTCIceTransportPolicy policy;
  };
  const Case cases[] = {
      {"a new user name",
       {first},
       {RTCIceServer{{"turn:turn.test"}, "other-user", "pass"}},
       RTCIceTransportPolicy::All},
      {"another policy", {first}, {first}, RTCIceTransportPolicy::Relay},
      {"another URL",
       {first},
       {RTCIceServer{{"turn:turn.test:3479"}, "user", "pass"}},
       RTCIceTransportPolicy::All},
      {"an allocation still pending",
       {first, silent},
       {RTCIceServer{{"turn:turn.test"}, "user", "new-pass"}, silent},
       RTCIceTransportPolicy::All},
  };
  for (const auto& c : cases) {
    auto r = make({local}, c.before);
    gather(r);
    exchange(r);
    events(r);
    ASSERT_TRUE(turn_relay_outbound(r, to_peer(peer, "held")).ok());
    turn_credentials_rotate(r, c.after, c.policy);
    EXPECT_EQ(r.state, TurnGatherState::Idle) << c.what;
    EXPECT_TRUE(r.clients.empty()) << c.what;
    EXPECT_TRUE(r.buffered.empty()) << c.what;
    EXPECT_TRUE(events(r).empty()) << c.what;
    EXPECT_FALSE(turn_relayer_has_local_addr(r, server.relayed)) << c.what;
    // What is left to send is the Refresh with LIFETIME 0 of the allocated client.
    auto left = transmits(r);
    ASSERT_EQ(left.size(), 1u) << c.what;
    auto m = rtc::StunMessage::decode(left[0].payload);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->method(), rtc::kMethodRefresh) << c.what;
    EXPECT_EQ(*rtc::read_u32(*m, rtc::kAttrLifetime), 0u) << c.what;
    EXPECT_EQ(left[0].peer_addr, server_addr) << c.what;
  }
}

TEST_F(RelayerTest, CloseAllEndsEveryAllocation) {
  auto r = allocated();
  ASSERT_TRUE(turn_relayer_close_all(r).ok());
  EXPECT_TRUE(r.clients.empty());
  EXPECT_FALSE(turn_relayer_has_local_addr(r, server.relayed));
  exchange(r);
  ASSERT_FALSE(server.requests.empty());
  EXPECT_EQ(server.requests.back().method(), rtc::kMethodRefresh);
  EXPECT_EQ(*rtc::read_u32(server.requests.back(), rtc::kAttrLifetime), 0u);
  EXPECT_EQ(r.state, TurnGatherState::Complete);
}

TEST_F(RelayerTest, ClosingTheLastPendingClientCompletesTheGathering) {
  auto r = make_one();
  gather(r);
  auto sent = transmits(r);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(turn_relayer_close_client(r, FourTuple{sent[0].local_addr, sent[0].peer_addr}).ok());
  EXPECT_EQ(events(r), std::vector<std::string>{"end"});
  EXPECT_TRUE(transmits(r).empty()) << "no deallocation after a failed write";
}

}  // namespace
}  // namespace kestrovan::webrtc
