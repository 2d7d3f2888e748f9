// The TURN-over-TCP bridge: its framing and local answers as tables, and the bridge itself against
// a scripted TCP server on loopback (queueing, refusals, retirement, reconnects, the connect
// limits on the manual clock).
#include "session/paths/turn_tcp.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "runtime/task_runtime.h"
#include "runtime/testing/test_support.h"
#include "session/paths/paths_log.h"
#include "session/paths/testing/turn_tcp_test_support.h"
#include "session/paths/testing/udp_test_services.h"

namespace kestrovan::session {
namespace {

using namespace std::chrono_literals;
using testing::FieldLogCapture;
using testing::ScriptedTcpServer;
using testing::UdpClient;
using testing::wait_until;

Bytes be16(uint16_t v) {
  return {std::byte(v >> 8), std::byte(v & 0xff)};
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes repeat(size_t n, uint8_t v) {
  return Bytes(n, std::byte{v});
}
Bytes text_bytes(std::string_view text) {
  auto b = as_bytes(text);
  return Bytes(b.begin(), b.end());
}

const Bytes kCookie = {std::byte{0x21}, std::byte{0x12}, std::byte{0xA4}, std::byte{0x42}};
const Bytes kTransaction = repeat(12, 0x5A);

// A STUN message of `type` with its attributes (type, value), values padded to 4 bytes.
Bytes stun(uint16_t type, std::vector<std::pair<uint16_t, Bytes>> attributes = {}) {
  Bytes body;
  for (auto& [t, v] : attributes) {
    body = cat({body, be16(t), be16(static_cast<uint16_t>(v.size())), v});
    body.resize((body.size() + 3) & ~size_t{3});
  }
  return cat({be16(type), be16(static_cast<uint16_t>(body.size())), kCookie, kTransaction, body});
}

Bytes lifetime(uint32_t seconds) {
  return cat({be16(static_cast<uint16_t>(seconds >> 16)), be16(seconds & 0xffff)});
}

Bytes channel_data(uint16_t channel, Bytes payload) {
  return cat({be16(channel), be16(static_cast<uint16_t>(payload.size())), payload});
}

TEST(TurnTcpFramesTest, UpDownAndHeads) {
  // Up: ChannelData padded to 4, everything else as it is.
  EXPECT_EQ(turn_stream_frame(channel_data(0x4000, repeat(5, 7))),
            cat({channel_data(0x4000, repeat(5, 7)), repeat(3, 0)}));
  EXPECT_EQ(turn_stream_frame(channel_data(0x7fff, repeat(8, 7))).size(), 12u);
  EXPECT_EQ(turn_stream_frame(stun(0x0003)).size(), 20u);
  EXPECT_EQ(turn_stream_frame(repeat(9, 0x80)).size(), 9u);

  struct Head {
    Bytes first4;
    std::optional<TurnFrameHead> head;
  };
  const Head heads[] = {
      {cat({be16(0x4001), be16(5)}), TurnFrameHead{9, 12}},
      {cat({be16(0x4001), be16(8)}), TurnFrameHead{12, 12}},
      {cat({be16(0x4001), be16(0)}), TurnFrameHead{4, 4}},
      {cat({be16(0x0101), be16(0)}), TurnFrameHead{20, 20}},
      {cat({be16(0x0113), be16(32)}), TurnFrameHead{52, 52}},
      {cat({be16(0x8000), be16(0)}), std::nullopt},
      {cat({be16(0xff00), be16(4)}), std::nullopt},
  };
  for (const auto& h : heads)
    EXPECT_EQ(turn_frame_head(h.first4), h.head);

  EXPECT_TRUE(is_allocate_success(stun(0x0103)));
  EXPECT_FALSE(is_allocate_success(stun(0x0113)));
  EXPECT_FALSE(is_allocate_success(Bytes{std::byte{1}, std::byte{3}}));
}

TEST(TurnTcpFramesTest, RetiredAnswersAndTheRefusal) {
  const Bytes success_header = cat({be16(0), kCookie, kTransaction});
  const Bytes refresh_bare = stun(0x0004);
  struct Case {
    const char* what;
    Bytes request;
    std::optional<Bytes> answer;
  };
  const Bytes refusal = cat({be16(0x0113),
                             be16(32),
                             kCookie,
                             kTransaction,
                             be16(0x0009),
                             be16(28),
                             be16(0),
                             {std::byte{4}, std::byte{86}},
                             text_bytes("Allocation Quota Reached")});
  const Case cases[] = {
      {"Refresh with LIFETIME 0", stun(0x0004, {{0x000D, lifetime(0)}}),
       cat({be16(0x0104), be16(8), kCookie, kTransaction, be16(0x000D), be16(4), lifetime(0)})},
      {"Refresh without LIFETIME", stun(0x0004, {{0x0006, repeat(5, 1)}}),
       cat({be16(0x0104), be16(8), kCookie, kTransaction, be16(0x000D), be16(4), lifetime(600)})},
      {"Refresh whose LIFETIME is not 4 bytes", stun(0x0004, {{0x000D, repeat(2, 1)}}),
       cat({be16(0x0104), be16(8), kCookie, kTransaction, be16(0x000D), be16(4), lifetime(600)})},
      {"CreatePermission", stun(0x0008, {{0x0012, repeat(8, 1)}}),
       cat({be16(0x0108), success_header})},
      {"ChannelBind", stun(0x0009), cat({be16(0x0109), success_header})},
      {"Allocate", stun(0x0003, {{0x0019, repeat(4, 0)}}), refusal},
      {"Binding", stun(0x0001), std::nullopt},
      {"Send indication", stun(0x0016), std::nullopt},
      {"a response", stun(0x0104), std::nullopt},
      {"ChannelData", channel_data(0x4000, repeat(4, 1)), std::nullopt},
      {"too short", Bytes(refresh_bare.begin(), refresh_bare.begin() + 19), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(turn_local_answer(c.request), c.answer) << c.what;

  // A LIFETIME that runs past the end counts as absent.
  Bytes cut = stun(0x0004, {{0x000D, lifetime(5)}});
  cut.resize(cut.size() - 2);
  cut[3] = std::byte{6};
  EXPECT_EQ(turn_local_answer(cut)->back(), std::byte{0x58});

  // The refusal answers any method's request, and only requests.
  EXPECT_EQ(turn_quota_refusal(stun(0x0003))->size(), 52u);
  EXPECT_EQ(turn_quota_refusal(stun(0x0008))->front(), std::byte{0x01});
  EXPECT_EQ((*turn_quota_refusal(stun(0x0008)))[1], std::byte{0x18});
  EXPECT_FALSE(turn_quota_refusal(stun(0x0113)));
}

TEST(TurnTcpTest, RelayTextsAndServerNames) {
  EXPECT_EQ((TcpRelay{"turn.example.com", 443, true}).text(), "TLS turn.example.com:443");
  EXPECT_EQ((TcpRelay{"::1", 3478, false}).text(), "TCP ::1:3478");
  EXPECT_EQ((TcpRelay{"turn.example.com", 443, true}).url(), "turns:turn.example.com:443");
  EXPECT_EQ((TcpRelay{"10.0.0.1", 3478, false}).url(), "turn:10.0.0.1:3478");
  for (const char* good : {"turn.example.com", "a", "x_y.example", "127.0.0.1", "::1", "host."})
    EXPECT_TRUE(is_valid_server_name(good)) << good;
  for (const char* bad : {"", "-a.example", "a-.example", "a..b", "bad host", "a/b", "[::1]"})
    EXPECT_FALSE(is_valid_server_name(bad)) << bad;
}

TEST(TurnTcpTest, AStopGivenBeforeTheWaitIsNotLost) {
  StopSignal stop;
  stop.notify_one();
  bool seen = false;
  testing::run_task([](StopSignal& stop, bool& seen) -> runtime::Task {
    co_await stop.pending();
    seen = stop.take();
  }(stop, seen));
  EXPECT_TRUE(seen);
  EXPECT_FALSE(stop.take());
}

// Starts a bridge on the test's runtime; the bridge lives on outside it.
TurnTcpBridge start_bridge(std::vector<TcpRelay> relays,
                           runtime::Duration delay,
                           std::shared_ptr<runtime::AsyncRuntime> rt = nullptr) {
  std::optional<TurnTcpBridge> out;
  testing::run_task([](std::vector<TcpRelay> relays, runtime::Duration delay,
                       std::shared_ptr<runtime::AsyncRuntime> rt,
                       std::optional<TurnTcpBridge>& out) -> runtime::Task {
    auto bridge = turn_tcp_bridge_start(std::move(relays), delay, std::move(rt));
    CO_ASSERT(bridge.ok());
    out.emplace(std::move(*bridge));
    co_return;
  }(std::move(relays), delay, std::move(rt), out));
  EXPECT_TRUE(out);
  return std::move(*out);
}

TcpRelay loopback_relay(uint16_t port) {
  return TcpRelay{"127.0.0.1", port, false};
}

TEST(TurnTcpBridgeTest, StartFailsWithoutRelays) {
  std::optional<std::string> error;
  testing::run_task([](std::optional<std::string>& error) -> runtime::Task {
    auto bridge = turn_tcp_bridge_start({}, {});
    if (!bridge)
      error = bridge.error().joined();
    co_return;
  }(error));
  EXPECT_EQ(error, "no relay over TCP or TLS to bridge to");
}

// Without an outward address the bridge is on loopback, registered while it lives.
TEST(TurnTcpBridgeTest, ItsUrlAndItsRegisteredAddress) {
  testing::TestServices services({.outward = std::optional<std::string>()});
  ScriptedTcpServer server;
  SocketAddress local;
  {
    auto bridge = start_bridge({loopback_relay(server.port())}, {});
    local = bridge.local_address();
    EXPECT_EQ(local.ip.to_string(), "127.0.0.1");
    EXPECT_NE(local.port, 0);
    EXPECT_EQ(bridge.url(), "turn:127.0.0.1:" + std::to_string(local.port) + "?transport=udp");
    EXPECT_TRUE(is_bridge_address(local));
    EXPECT_FALSE(bridge.allocated());
  }
  EXPECT_FALSE(is_bridge_address(local));
  EXPECT_EQ(server.accepted(), 0u) << "no datagram, no connection";
}

// Datagrams sent while the first connection is made are queued and written in order; frames
// come back as datagrams; an Allocate success sets allocated; a byte the server must not send
// ends the connection, and the client's next datagram opens a new one at once.
TEST(TurnTcpBridgeTest, FramesBothWaysAndANewConnectionAfterTheEnd) {
  testing::TestServices services({.outward = std::optional<std::string>()});
  FieldLogCapture logs(kTurnTcpLogTarget);
  ScriptedTcpServer server;
  auto bridge = start_bridge({loopback_relay(server.port())}, 200ms);
  UdpClient client;
  const Bytes nine = channel_data(0x4000, repeat(5, 0xAB));
  Bytes sent;
  for (int i = 0; i < 5; ++i) {
    Bytes d = channel_data(0x4000, repeat(5, static_cast<uint8_t>(i)));
    client.send(bridge.local_address(), d);
    sent = cat({sent, d, repeat(3, 0)});
  }
  ASSERT_TRUE(wait_until([&] { return server.received(0).size() >= sent.size(); }));
  EXPECT_EQ(server.received(0), sent);
  EXPECT_EQ(server.accepted(), 1u);

  // Down: ChannelData of length 5 padded on the stream, then a 20-byte STUN message.
  server.send(cat({nine, repeat(3, 0), stun(0x0103)}));
  EXPECT_EQ(client.receive(), nine);
  EXPECT_EQ(client.receive(), stun(0x0103));
  EXPECT_TRUE(bridge.allocated());

  server.send(repeat(4, 0x80));
  ASSERT_TRUE(wait_until([&] { return server.ended(0); }));
  ASSERT_TRUE(wait_until([&] {
    return !logs.with("TURN over TCP or TLS: the server sent something that is not TURN").empty();
  }));
  client.send(bridge.local_address(), nine);
  ASSERT_TRUE(wait_until([&] { return server.received(1).size() == 12; }));
  EXPECT_EQ(server.accepted(), 2u);

  const auto connected = logs.with("TURN over TCP connected");
  ASSERT_EQ(connected.size(), 2u);
  EXPECT_EQ(connected[0].fields.at("relay"), "TCP 127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(logs.with("TURN over TCP: the connection is closed").size(), 1u);

  // When the server closes, the same.
  server.close_newest();
  ASSERT_TRUE(
      wait_until([&] { return logs.with("TURN over TCP: the connection is closed").size() == 2; }));
  EXPECT_EQ(logs.with("TURN over TCP or TLS: the connection ended: end of stream").size(), 1u);
  client.send(bridge.local_address(), nine);
  ASSERT_TRUE(wait_until([&] { return server.received(2).size() == 12; }));
}

// A second socket of this PC gets the 486 refusal (logged once); after the stop signal the
// connection closes and requests are answered locally, without a new connection.
TEST(TurnTcpBridgeTest, ASecondSocketIsRefusedAndARetiredBridgeAnswersLocally) {
  testing::TestServices services({.outward = std::optional<std::string>()});
  FieldLogCapture logs(kTurnTcpLogTarget);
  ScriptedTcpServer server;
  auto bridge = start_bridge({loopback_relay(server.port())}, {});
  UdpClient first;
  UdpClient second;
  const Bytes allocate = stun(0x0003, {{0x0019, repeat(4, 0)}});
  first.send(bridge.local_address(), allocate);
  ASSERT_TRUE(wait_until([&] { return server.received(0) == allocate; }));

  for (int i = 0; i < 2; ++i) {
    second.send(bridge.local_address(), allocate);
    auto refusal = second.receive();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(*refusal, *turn_quota_refusal(allocate));
  }
  second.send(bridge.local_address(), stun(0x0001));  // no answer to a Binding
  EXPECT_EQ(
      logs.with("the relay over TCP serves one WebRTC socket: another's request refused").size(),
      1u);
  EXPECT_EQ(server.received(0), allocate) << "nothing of the second socket's went up";

  bridge.stop();
  ASSERT_TRUE(wait_until([&] { return server.ended(0); }));
  const Bytes refresh0 = stun(0x0004, {{0x000D, lifetime(0)}});
  struct Exchange {
    Bytes request;
    std::optional<Bytes> answer;
  };
  const Exchange exchanges[] = {
      {refresh0, turn_local_answer(refresh0)},
      {stun(0x0004), turn_local_answer(stun(0x0004))},
      {stun(0x0008), turn_local_answer(stun(0x0008))},
      {stun(0x0009), turn_local_answer(stun(0x0009))},
      {allocate, turn_quota_refusal(allocate)},
      {stun(0x0001), std::nullopt},
      {stun(0x0016), std::nullopt},
  };
  for (const auto& e : exchanges) {
    first.send(bridge.local_address(), e.request);
    EXPECT_EQ(first.receive(e.answer ? 10000ms : 200ms), e.answer);
  }
  EXPECT_EQ(server.accepted(), 1u) << "a retired bridge never connects again";
}

// Three relays that never answer: 3 s, 3 s and 8 s on the manual clock, then the list.
TEST(TurnTcpBridgeTest, ConnectLimitsOnTheManualClock) {
  testing::TestServices services({.manual_clock = true, .outward = std::optional<std::string>()});
  FieldLogCapture logs(kTurnTcpLogTarget);
  testing::HangingListener a, b, c;
  auto rt = std::make_shared<runtime::TaskRuntime>();
  std::vector<TcpRelay> relays = {loopback_relay(a.port()), loopback_relay(b.port()),
                                  loopback_relay(c.port())};
  auto bridge = start_bridge(relays, {}, rt);
  UdpClient client;
  client.send(bridge.local_address(), stun(0x0003));
  const auto failures = [&] { return logs.with("TURN over TCP: connecting timed out").size(); };
  const auto step = [&](std::chrono::milliseconds by) {
    ASSERT_TRUE(wait_until([&] { return rt->pending_timers() > 0; }));
    services.clock().advance(by);
  };
  step(2999ms);
  EXPECT_EQ(failures(), 0u);
  step(1ms);
  ASSERT_TRUE(wait_until([&] { return failures() == 1; }));
  step(3000ms);
  ASSERT_TRUE(wait_until([&] { return failures() == 2; }));
  step(7999ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(failures(), 2u) << "the last relay has 8 s";
  step(1ms);
  ASSERT_TRUE(wait_until([&] { return failures() == 3; }));
  const auto lines = logs.with("TURN over TCP: connecting timed out");
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(lines[i].fields.at("relay"), relays[i].text());
  ASSERT_TRUE(wait_until([&] { return logs.lines().size() == 4; }));
  EXPECT_EQ(logs.lines().back().message, "TURN over TCP or TLS: no connection to the relay (" +
                                             relays[0].text() + ", " + relays[1].text() + ", " +
                                             relays[2].text() + ")");
}

// Closed ports fail at once; the relay after them connects, and `ms` counts the tries before.
TEST(TurnTcpBridgeTest, ClosedPortsAreSkippedInOrder) {
  testing::TestServices services({.outward = std::optional<std::string>()});
  FieldLogCapture logs(kTurnTcpLogTarget);
  ScriptedTcpServer server;
  const uint16_t closed = testing::closed_tcp_port();
  auto bridge = start_bridge(
      {loopback_relay(closed), TcpRelay{"127.0.0.1", closed, true}, loopback_relay(server.port())},
      {});
  UdpClient client;
  client.send(bridge.local_address(), stun(0x0003));
  ASSERT_TRUE(wait_until([&] { return server.received(0).size() == 20; }));
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].message, "TURN over TCP: connecting to TCP 127.0.0.1:" +
                                  std::to_string(closed) + ": Connection refused");
  EXPECT_EQ(lines[1].message, "TURN over TLS: connecting to TLS 127.0.0.1:" +
                                  std::to_string(closed) + ": Connection refused");
  EXPECT_EQ(lines[2].message, "TURN over TCP connected");
  EXPECT_TRUE(lines[2].fields.contains("ms"));
}

}  // namespace
}  // namespace kestrovan::session
