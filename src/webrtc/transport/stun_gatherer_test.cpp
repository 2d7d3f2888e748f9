// The STUN gatherer on a table resolver and a manual clock: which requests it sends, the order of
// its candidates and end marker, its failures; then against a real STUN server (coturn).
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "ice/candidate.h"
#include "rtc/testing/coturn_harness.h"
#include "rtc/stun_attributes.h"
#include "runtime/testing/fake_runtime.h"
#include "webrtc/transport/stun_gatherer.h"
#include "runtime/testing/test_support.h"

namespace kestrovan::webrtc {

using namespace kestrovan::runtime;
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

SocketAddress addr(std::string_view text) {
  return *SocketAddress::parse(text);
}

struct GathererTest : ::testing::Test {
  platform::ManualClock clock;
  std::shared_ptr<testing::TableRuntime> rt = std::make_shared<testing::TableRuntime>(clock);
  testing::LogCapture logs{std::string(kStunGathererLog)};

  StunGatherer make(std::vector<SocketAddress> locals,
                    std::vector<std::string> urls,
                    RTCIceTransportPolicy policy = RTCIceTransportPolicy::All) {
    return stun_gatherer_new(std::move(locals), {RTCIceServer{std::move(urls), "", ""}}, policy,
                             rt);
  }

  void gather(StunGatherer& g) {
    rt->runtime_block_on([](StunGatherer& g) -> Task {
      auto r = co_await stun_gatherer_gather(g);
      EXPECT_TRUE(r.ok());
    }(g));
  }

  // "host", "srflx 198.51.100.9:40000" or "end", in queue order.
  static std::vector<std::string> events(StunGatherer& g) {
    std::vector<std::string> out;
    while (auto e = stun_gatherer_poll_event(g)) {
      if (std::holds_alternative<EndOfCandidates>(*e)) {
        out.push_back("end");
        continue;
      }
      const auto& c = std::get<LocalCandidate>(*e).candidate;
      EXPECT_TRUE(c.candidate.starts_with("candidate:"));
      EXPECT_EQ(c.sdp_mid, "");
      EXPECT_EQ(c.sdp_mline_index, 0);
      auto parsed = ice::unmarshal_candidate(c.candidate.substr(10));
      EXPECT_TRUE(parsed.ok()) << c.candidate;
      if (!parsed)
        continue;
      if (parsed->candidate_type == ice::CandidateType::Host)
        out.push_back("host");
      else
        out.push_back(fmt::format("srflx {}:{}", parsed->address, parsed->port));
    }
    return out;
  }

  static std::vector<TaggedDatagram> transmits(StunGatherer& g) {
    std::vector<TaggedDatagram> out;
    while (auto t = stun_gatherer_collect_transmits(g))
      out.push_back(std::move(*t));
    return out;
  }

  // The server's success answer to `request`, mapping it to `mapped`.
  TaggedDatagram answer(const TaggedDatagram& request, const SocketAddress& mapped) {
    auto m = rtc::StunMessage::decode(request.payload);
    EXPECT_TRUE(m.ok());
    rtc::StunMessage reply(rtc::kMethodBinding, rtc::StunClass::SuccessResponse,
                           m->transaction_id());
    EXPECT_TRUE(rtc::add_xor_address(reply, rtc::kAttrXorMappedAddress, mapped).ok());
    return TaggedDatagram{clock.steady_now(),     request.local_addr, request.peer_addr,
                          TransportProtocol::Udp, std::nullopt,       reply.bytes()};
  }
};

TEST_F(GathererTest, RelayPolicyGathersNothingAndEndsAtOnce) {
  auto g = make({addr("192.0.2.1:5000")}, {"stun:stun.test"}, RTCIceTransportPolicy::Relay);
  gather(g);
  EXPECT_EQ(events(g), std::vector<std::string>{"end"});
  EXPECT_TRUE(transmits(g).empty());
  EXPECT_EQ(g.state, StunGatherState::Complete);
}

TEST_F(GathererTest, WithoutAPlainStunUrlOnlyHostCandidatesThenTheEnd) {
  auto g = make({addr("192.0.2.1:5000"), addr("192.0.2.2:5001")},
                {"turn:turn.test:3478?transport=udp", "stuns:stun.test:5349", "stun"});
  gather(g);
  EXPECT_EQ(events(g), (std::vector<std::string>{"host", "host", "end"}));
  EXPECT_TRUE(transmits(g).empty());
  EXPECT_TRUE(rt->queries.empty());
}

TEST_F(GathererTest, DefaultPortAndPerFamilyServerChoice) {
  rt->names["stun.test:3478"] = {addr("198.51.100.1:3478")};
  rt->names["other.test:19302"] = {addr("198.51.100.2:19302")};
  auto v4 = addr("192.0.2.1:5000");
  auto v6 = addr("[2001:db8::1]:5000");
  auto g = make({v4, v6}, {"stun:stun.test", "stun:other.test:19302"});
  gather(g);
  // Resolved once per local address.
  EXPECT_EQ(rt->queries, (std::vector<std::string>{"stun.test:3478", "stun.test:3478",
                                                   "other.test:19302", "other.test:19302"}));
  EXPECT_EQ(g.clients.size(), 2u);
  EXPECT_TRUE(g.clients.contains(FourTuple{v4, addr("198.51.100.1:3478")}));
  EXPECT_TRUE(g.clients.contains(FourTuple{v4, addr("198.51.100.2:19302")}));
  EXPECT_TRUE(logs.contains(
      "ERROR Failed to gather stun client: Failed to resolve STUN server hostname to IPv6 address "
      "(local_addr is [2001:db8::1]:5000)"));
  // Each request is a bare 20-byte Binding request from its local address.
  auto sent = transmits(g);
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& t : sent) {
    EXPECT_EQ(t.local_addr, v4);
    EXPECT_EQ(t.payload.size(), 20u);
  }
  EXPECT_EQ(g.state, StunGatherState::Gathering);
}

TEST_F(GathererTest, EndMarkerFollowsTheLastAnswer) {
  rt->names["a.test:3478"] = {addr("198.51.100.1:3478")};
  rt->names["b.test:3478"] = {addr("198.51.100.2:3478")};
  auto local = addr("192.0.2.1:5000");
  auto g = make({local}, {"stun:a.test", "stun:b.test"});
  gather(g);
  EXPECT_EQ(events(g), std::vector<std::string>{"host"});
  auto sent = transmits(g);
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_TRUE(stun_gatherer_accepts(g, sent[0]));
  EXPECT_TRUE(stun_gatherer_handle_datagram(g, answer(sent[0], addr("203.0.113.5:40000"))).ok());
  EXPECT_EQ(events(g), std::vector<std::string>{"srflx 203.0.113.5:40000"});
  EXPECT_FALSE(stun_gatherer_accepts(g, sent[0]));  // the answered client is retired
  EXPECT_TRUE(stun_gatherer_handle_datagram(g, answer(sent[1], addr("203.0.113.5:40001"))).ok());
  EXPECT_EQ(events(g), (std::vector<std::string>{"srflx 203.0.113.5:40001", "end"}));
  // A datagram for no client is dropped without an error.
  EXPECT_TRUE(stun_gatherer_handle_datagram(g, answer(sent[1], addr("203.0.113.5:1"))).ok());
}

TEST_F(GathererTest, ASilentServerEndsGatheringAfterItsTimeOut) {
  rt->names["silent.test:3478"] = {addr("198.51.100.1:3478")};
  auto g = make({addr("192.0.2.1:5000")}, {"stun:silent.test"});
  const SteadyTime start = clock.steady_now();
  gather(g);
  EXPECT_EQ(events(g), std::vector<std::string>{"host"});
  int sends = 0;
  std::vector<std::string> seen;
  while (auto t = stun_gatherer_next_timeout(g)) {
    sends += static_cast<int>(transmits(g).size());
    clock.advance(*t - clock.steady_now());
    ASSERT_TRUE(stun_gatherer_handle_timeout(g, clock.steady_now()).ok());
    for (auto& e : events(g))
      seen.push_back(e);
  }
  EXPECT_EQ(sends, 7);  // the request and six retransmissions
  EXPECT_EQ(seen, std::vector<std::string>{"end"});
  // 300 ms x (1 + 2 + 4 + 8 + 16 + 32), then 16 x 300 ms after the last send.
  EXPECT_EQ(clock.steady_now() - start, 23'700ms);
  EXPECT_TRUE(logs.contains("ERROR STUN error: transaction timed out"));
  EXPECT_EQ(g.state, StunGatherState::Complete);
}

TEST_F(GathererTest, ResetDropsClientsAndQueuedWork) {
  rt->names["stun.test:3478"] = {addr("198.51.100.1:3478")};
  auto g = make({addr("192.0.2.1:5000")}, {"stun:stun.test"});
  gather(g);
  stun_gatherer_reset(g, {}, RTCIceTransportPolicy::All);
  EXPECT_EQ(g.state, StunGatherState::Idle);
  EXPECT_TRUE(g.clients.empty());
  EXPECT_TRUE(transmits(g).empty());
  EXPECT_TRUE(events(g).empty());
  gather(g);  // gathers again from Idle, now without servers
  EXPECT_EQ(events(g), (std::vector<std::string>{"host", "end"}));
}

SocketFd udp_socket(const SocketAddress& at) {
  SocketFd fd(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_storage ss{};
  unsigned len = at.to_sockaddr(ss);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
  return fd;
}

// Against coturn on loopback: the host candidate, the server-reflexive one (on loopback the
// mapped address is the socket's own), then the end marker, each over real datagrams.
TEST(GathererCoturnTest, HostThenServerReflexiveThenTheEnd) {
  if (!rtc::testing::Coturn::installed())
    GTEST_SKIP() << "coturn is not installed";
  rtc::testing::Coturn server;
  ASSERT_TRUE(server.started());
  auto rt = std::make_shared<TaskRuntime>();
  std::vector<std::string> seen;
  SocketAddress local;
  rt->runtime_block_on([](std::shared_ptr<TaskRuntime> rt, uint16_t port,
                          std::vector<std::string>& seen, SocketAddress& local) -> Task {
    auto sock = rt->runtime_bind_udp(udp_socket(*SocketAddress::parse("127.0.0.1:0")));
    CO_ASSERT(sock.ok());
    local = *(*sock)->local_addr();
    auto g =
        stun_gatherer_new({local}, {RTCIceServer{{fmt::format("stun:127.0.0.1:{}", port)}, "", ""}},
                          RTCIceTransportPolicy::All, rt);
    CO_ASSERT((co_await stun_gatherer_gather(g)).ok());
    std::vector<std::byte> buf(2000);
    auto deadline = rt->runtime_now() + 30s;
    while (rt->runtime_now() < deadline) {
      while (auto e = stun_gatherer_poll_event(g)) {
        if (std::holds_alternative<EndOfCandidates>(*e)) {
          seen.push_back("end");
          co_return;
        }
        seen.push_back(std::get<LocalCandidate>(*e).candidate.candidate);
      }
      while (auto t = stun_gatherer_collect_transmits(g))
        CO_ASSERT((co_await (*sock)->send_to(t->payload, t->peer_addr)).ok());
      auto wait = std::chrono::duration_cast<Duration>(
          stun_gatherer_next_timeout(g).value_or(rt->runtime_now() + 1s) - rt->runtime_now());
      auto read = (*sock)->recv_from(buf);
      auto timer = rt->runtime_sleep(std::max(wait, Duration::zero()));
      auto r = co_await (std::move(read) || std::move(timer));
      if (r.index() == 0) {
        auto& got = std::get<0>(r);
        CO_ASSERT(got.ok());
        TaggedDatagram d{rt->runtime_now(), local,
                         got->second,       TransportProtocol::Udp,
                         std::nullopt,      Bytes(buf.begin(), buf.begin() + got->first)};
        if (stun_gatherer_accepts(g, d))
          CO_ASSERT(stun_gatherer_handle_datagram(g, d).ok());
      } else {
        CO_ASSERT(stun_gatherer_handle_timeout(g, rt->runtime_now()).ok());
      }
    }
  }(rt, server.port(), seen, local));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_NE(seen[0].find(" typ host"), std::string::npos) << seen[0];
  EXPECT_NE(seen[1].find(fmt::format("127.0.0.1 {} typ srflx raddr 127.0.0.1 rport {}", local.port,
                                     local.port)),
            std::string::npos)
      << seen[1];
  EXPECT_EQ(seen[2], "end");
}

}  // namespace
}  // namespace kestrovan::webrtc
