// Whole peer connections against a real STUN and TURN server: Debian's coturn on loopback. The
// driver gathers host, server-reflexive and relay candidates and then one end marker; the ICE
// configuration that applies is the last one set before gathering; and a connection held to the
// Relay policy connects to another of ours through the relay and carries "input" both ways.
// Skipped when coturn is missing, unless CI is set.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

#include "rtc/testing/coturn_harness.h"
#include "webrtc/media/peer_connection_shared.h"
#include "webrtc/peer_connection.h"
#include "webrtc/testing/peer_connection_test_support.h"

namespace kestrovan::webrtc {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using rtc::testing::Coturn;

#define REQUIRE_COTURN()                             \
  do {                                               \
    if (!Coturn::installed()) {                      \
      if (std::getenv("CI"))                         \
        FAIL() << "coturn is missing and CI is set"; \
      GTEST_SKIP() << "coturn is not installed";     \
    }                                                \
  } while (false)

// "host", "srflx", "relay" from a candidate line.
std::string candidate_type(const RTCIceCandidateInit& c) {
  const auto at = c.candidate.find(" typ ");
  if (at == std::string::npos)
    return "?";
  const auto from = at + 5;
  return c.candidate.substr(from, c.candidate.find(' ', from) - from);
}

RTCConfiguration coturn_configuration(const Coturn& server,
                                      std::string password = "secret-pass",
                                      RTCIceTransportPolicy policy = RTCIceTransportPolicy::All) {
  RTCConfiguration c;
  c.ice_servers = {
      RTCIceServer{{fmt::format("stun:127.0.0.1:{}", server.port())}, "", ""},
      RTCIceServer{{fmt::format("turn:127.0.0.1:{}?transport=udp", server.port())},
                   "alice",
                   std::move(password)},
  };
  c.ice_transport_policy = policy;
  return c;
}

// Gathering after `set_local_description` until the core's gathering completes (the end marker
// reached it), then a moment more: candidate types and "complete" in the order they came.
std::vector<std::string> gathered_types(TaskScheduler& scheduler,
                                        PeerConnection& pc,
                                        RecordingHandler& handler) {
  auto offer = run(scheduler, [&] { return pc.create_offer(); });
  EXPECT_TRUE(offer.ok());
  EXPECT_TRUE(run(scheduler, [&] { return pc.set_local_description(*offer); }).ok());
  auto ended = [&] {
    const auto t = handler.gathering_timeline();
    return std::find(t.begin(), t.end(), "complete") != t.end();
  };
  EXPECT_TRUE(until_news(*handler.news, ended));
  // A late candidate or a second end would follow within this.
  std::this_thread::sleep_for(300ms);
  return handler.gathering_timeline();
}

TEST(PeerConnectionCoturnTest, GatheringGivesHostServerReflexiveAndRelayThenOneEndMarker) {
  REQUIRE_COTURN();
  Coturn server;
  ASSERT_TRUE(server.started());
  TaskScheduler scheduler(2);
  auto handler = std::make_shared<RecordingHandler>();
  auto pc = run(scheduler, [&] {
              return peer_connection_builder_build(
                  loopback_builder(handler, coturn_configuration(server)));
            }).value();
  ASSERT_TRUE(run(scheduler, [&] { return pc->create_data_channel("input"); }).ok());
  const auto types = gathered_types(scheduler, *pc, *handler);
  ASSERT_FALSE(types.empty()) << server.log_text();
  for (const char* type : {"host", "srflx", "relay"})
    EXPECT_NE(std::find(types.begin(), types.end(), type), types.end()) << type << " missing\n"
                                                                        << server.log_text();
  EXPECT_EQ(std::count(types.begin(), types.end(), "complete"), 1);
  EXPECT_EQ(types.back(), "complete");
  for (const auto& c : handler->every_candidate())
    if (candidate_type(c) == "relay") {
      ASSERT_TRUE(c.url);
      EXPECT_EQ(*c.url, fmt::format("turn:127.0.0.1:{}?transport=udp", server.port()));
    }
  EXPECT_TRUE(run(scheduler, [&] { return pc->close(); }).ok());
}

// Two configurations set one after the other, then one gathering: the second applies. The first
// names the server with a wrong password, so a relay candidate can only come from the second.
TEST(PeerConnectionCoturnTest, TwoConfigurationsThenOneGatheringUseTheSecond) {
  REQUIRE_COTURN();
  Coturn server;
  ASSERT_TRUE(server.started());
  TaskScheduler scheduler(2);
  auto handler = std::make_shared<RecordingHandler>();
  auto pc = run(scheduler, [&] {
              return peer_connection_builder_build(loopback_builder(handler));
            }).value();
  ASSERT_TRUE(run(scheduler, [&] {
                return pc->set_configuration(coturn_configuration(server, "wrong-pass"));
              }).ok());
  ASSERT_TRUE(
      run(scheduler, [&] { return pc->set_configuration(coturn_configuration(server)); }).ok());
  ASSERT_TRUE(run(scheduler, [&] { return pc->create_data_channel("input"); }).ok());
  const auto types = gathered_types(scheduler, *pc, *handler);
  EXPECT_EQ(std::count(types.begin(), types.end(), "relay"), 1) << server.log_text();
  EXPECT_EQ(std::count(types.begin(), types.end(), "complete"), 1);
  EXPECT_TRUE(run(scheduler, [&] { return pc->close(); }).ok());
}

// A connection that may use relayed paths only, against one of ours with host candidates: ICE
// connects through coturn and "input" carries text both ways.
TEST(PeerConnectionCoturnTest, ARelayOnlyConnectionConnectsThroughTheRelay) {
  REQUIRE_COTURN();
  Coturn server;
  ASSERT_TRUE(server.started());
  TaskScheduler scheduler(2);
  auto news = std::make_shared<NewsSignal>();
  auto ha = std::make_shared<RecordingHandler>(news);
  auto hb = std::make_shared<RecordingHandler>(news);
  auto a = run(scheduler, [&] {
             return peer_connection_builder_build(loopback_builder(
                 ha, coturn_configuration(server, "secret-pass", RTCIceTransportPolicy::Relay)));
           }).value();
  auto b =
      run(scheduler, [&] { return peer_connection_builder_build(loopback_builder(hb)); }).value();
  auto ours = run(scheduler, [&] { return a->create_data_channel("input"); }).value();
  ASSERT_TRUE(connect_pair(scheduler, *a, *ha, *b, *hb)) << server.log_text();

  for (const auto& c : ha->every_candidate())
    EXPECT_EQ(candidate_type(c), "relay") << c.candidate;
  auto pair = run(scheduler, [&] {
    return with_core(a->shared(),
                     [](PeerConnectionCore& core) { return core.selected_candidate_pair(); });
  });
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->local.typ, RTCIceCandidateType::Relay);

  ASSERT_TRUE(until_news(*news, [&] {
    return run(scheduler, [&] { return ours->send_text("to the viewer"); }).ok();
  }));
  ASSERT_TRUE(until_news(*news, [&] { return hb->first_channel() != nullptr; }));
  auto theirs = hb->first_channel();
  auto open = run(scheduler, [&] { return theirs->recv(); });
  ASSERT_TRUE(open);
  EXPECT_EQ(open->code, DataChannelEventCode::Open);
  auto text = run(scheduler, [&] { return theirs->recv(); });
  ASSERT_TRUE(text);
  EXPECT_EQ(text->code, DataChannelEventCode::TextMessage);
  ASSERT_TRUE(run(scheduler, [&] { return theirs->send_text("to the streamer"); }).ok());
  std::optional<DataChannelEvent> back;
  do {
    back = run(scheduler, [&] { return ours->recv(); });
  } while (back && back->code != DataChannelEventCode::TextMessage);
  ASSERT_TRUE(back && back->message);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(back->message->data.data()),
                        back->message->data.size()),
            "to the streamer");

  EXPECT_TRUE(run(scheduler, [&] { return a->close(); }).ok());
  EXPECT_TRUE(run(scheduler, [&] { return b->close(); }).ok());
  hb->forget();
}

}  // namespace
}  // namespace kestrovan::webrtc
