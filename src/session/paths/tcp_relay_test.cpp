// The relay over TCP in a running session: its texts and address rules, the 4 s fall-back on
// real bridges and a scripted connection, the 12 s verdict, and the bridge check after a
// connection.
#include "session/paths/tcp_relay.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/testing/recorded_log_test_support.h"
#include "runtime/asio_runtime.h"
#include "runtime/blocking.h"
#include "session/paths/testing/udp_test_services.h"

namespace kestrovan::session {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

bool has_line(const RecordedLog& log, std::string_view message) {
  return !log.with_message(message).empty();
}

TEST(TcpRelayTextsTest, RelayTextAndBridgeAddresses) {
  EXPECT_EQ(bridges_relay_text({{{"turn.example", 3478, false}, {"turn.example", 5349, true}},
                                {{"10.0.0.2", 443, true}}}),
            "turn:turn.example:3478 or turns:turn.example:5349, turns:10.0.0.2:443");
  EXPECT_EQ(bridges_relay_text(std::vector<std::vector<TcpRelay>>{}), "");

  const auto v4 = *SocketAddress::parse("127.0.0.1:40000");
  const auto v6 = *SocketAddress::parse("[::1]:40001");
  const std::vector<SocketAddress> locals{v4, v6};
  const std::vector<std::pair<const char*, bool>> urls = {
      {"turn:127.0.0.1:40000?transport=udp", true},
      {"turns:127.0.0.1:40000", true},
      {"turn:[::1]:40001?transport=udp", true},
      {"turn:127.0.0.1:40002?transport=udp", false},
      {"turn:localhost:40000?transport=udp", false},  // a name is never a bridge
      {"stun:127.0.0.1:40000", false},
      {"127.0.0.1:40000", true},
      {"", false},
  };
  for (const auto& [url, via] : urls)
    EXPECT_EQ(relay_via_bridge(locals, url), via) << url;

  const std::vector<protocol::IceServer> servers{{{"turn:127.0.0.1:40000?transport=udp"}, {}, {}}};
  EXPECT_FALSE(fallback_possible(servers, {"turn:127.0.0.1:40000?transport=udp"}));
  EXPECT_TRUE(fallback_possible(servers, {}));
  EXPECT_FALSE(fallback_possible({{{}, {}, {}}}, {}));

  EXPECT_EQ(candidate_address_text("candidate:1 1 udp 5 203.0.113.7 61000 typ relay raddr x"),
            "203.0.113.7 61000");
  EXPECT_EQ(candidate_address_text("candidate:1 1 udp 5 203.0.113.7"), std::nullopt);

  EXPECT_EQ(udp_verdict_text(hub::ProbeVerdict::Unanswered),
            "the server answers no program on this PC over UDP: the PC's firewall or its network "
            "blocks UDP");
  EXPECT_EQ(udp_verdict_text(hub::ProbeVerdict::Unknown),
            "the server does not answer Kestrovan over UDP (no other program could be asked)");
}

// A connection that records its new ICE servers, or refuses them.
struct ConfigPeer final : IceServersTarget {
  std::vector<std::vector<protocol::IceServer>> configured;
  bool relay_only_seen = false;
  bool refuse = false;
  asio::awaitable<void> set_ice_servers(std::vector<protocol::IceServer> servers,
                                        bool relay_only) override {
    if (refuse)
      throw Error("the configuration changed a certificate");
    configured.push_back(std::move(servers));
    relay_only_seen = relay_only;
    co_return;
  }
};

struct FallbackFixture : ::testing::Test {
  // The task runtime the work runs on, as a session's does; it outlives the bridges.
  asio::io_context io;
  testing::TestServices services{{.outward = std::optional<std::string>()}};
  ConfigPeer peer;
  UdpPathPlan plan;
  TcpRelayState state;
  TcpRelayServices relay_services = TcpRelayServices::standard();
  TcpRelayContext ctx;
  std::vector<std::string> notes;
  std::mutex probed_mutex;
  std::vector<SocketAddress> probed;  // guarded by probed_mutex; probes run on threads of their own
  platform::SteadyTime t0 = platform::SteadyTime{} + 1000s;

  FallbackFixture() {
    relay_services.launcher_probe = [this](SocketAddress server) {
      std::lock_guard lock(probed_mutex);
      probed.push_back(server);
      return LauncherVerdict::Answered;
    };
    relay_services.note_udp_unanswered = [this](SocketMode, platform::SteadyTime) {
      notes.push_back("unanswered");
    };
    relay_services.status_set_udp_blocked = [this](bool b) {
      notes.push_back(b ? "blocked true" : "blocked false");
    };
    relay_services.status_set_udp_verdict = [this](hub::SecurityFindings f) {
      notes.push_back("verdict " + std::string(udp_verdict_text(f.verdict)) + " rules " +
                      std::to_string(f.firewall_rules.size()));
    };
    relay_services.detect_security_software = [](hub::ProbeVerdict v) {
      return hub::SecurityFindings{v, {"nftables inet t c handle 3"}, {}};
    };
    plan.stun_address = SocketAddress::parse("127.0.0.1:3478");
    plan.ice_servers = {{{"stun:127.0.0.1:3478"}, {}, {}}};
    ctx.plan = &plan;
    ctx.state = &state;
    ctx.services = &relay_services;
    ctx.request_servers = {
        {{"stun:127.0.0.1:3478", "turn:127.0.0.1:3478?transport=udp"}, {"u1"}, {"c1"}},
        {{"turn:127.0.0.1:3478?transport=udp", "turns:127.0.0.1:5349"}, {"u2"}, {"c2"}},
    };
  }
  ~FallbackFixture() override { testing::end_bridges(plan, io); }
  template <class T>
  T run(asio::awaitable<T> work) {
    runtime::detail::AmbientScope ambient(&io);
    auto done = asio::co_spawn(io, std::move(work), asio::use_future);
    io.restart();
    while (done.wait_for(0s) != std::future_status::ready)
      io.run_one();
    return done.get();
  }
  FallbackNext fall_back(bool connected, bool answered, bool enabled) {
    return run(tcp_relay_fallback(ctx, peer, connected, answered, enabled, t0 + 4s));
  }
};

// Silence before the answer: only the server with a TCP or TLS relay is bridged, WebRTC gets the
// bridge alone, the restart waits for the answer and the verdict moves to 8 s from now.
TEST_F(FallbackFixture, SilenceBeforeTheAnswerBridgesAndWaitsForIt) {
  RecordedLog log;
  tcp_relay_start(ctx, t0);
  EXPECT_TRUE(state.relay_fallback_armed);
  EXPECT_TRUE(fallback_polled(ctx, false));
  EXPECT_FALSE(udp_verdict_polled(ctx, false));  // no unanswered server yet

  EXPECT_EQ(fall_back(false, false, true), FallbackNext::Nothing);
  EXPECT_FALSE(state.relay_fallback_armed);
  EXPECT_TRUE(state.pending_restart);
  ASSERT_EQ(plan.bridges.size(), 1u);
  EXPECT_EQ(plan.bridges[0].relays(), (std::vector<TcpRelay>{{"127.0.0.1", 5349, true}}));
  ASSERT_EQ(peer.configured.size(), 1u);
  ASSERT_EQ(peer.configured[0].size(), 1u);
  EXPECT_EQ(peer.configured[0][0].urls, (std::vector<std::string>{plan.bridges[0].url()}));
  EXPECT_EQ(peer.configured[0][0].username, "u2");
  EXPECT_EQ(peer.configured[0][0].credential, "c2");
  EXPECT_EQ(plan.ice_servers, peer.configured[0]);
  EXPECT_EQ(plan.unanswered_server, plan.stun_address);
  EXPECT_EQ(state.verdict_at, t0 + 12s);  // already 8 s off
  EXPECT_EQ(notes, (std::vector<std::string>{"unanswered", "blocked false"}));
  EXPECT_TRUE(udp_verdict_polled(ctx, false));
  EXPECT_TRUE(has_line(log,
                       "the server does not answer this PC over UDP: relaying over "
                       "turns:127.0.0.1:5349 instead"));
  const auto warning = log.with_message(
      "this session's own STUN and TURN got no answer over UDP in 4000 ms (no server-reflexive "
      "or relay candidate), though the UDP check may have been answered: WebRTC's UDP is held "
      "back on this PC");
  ASSERT_EQ(warning.size(), 1u);
  EXPECT_EQ(warning[0].field("sockets"), socket_mode_text(plan.socket_mode));
  // The probe asks the launcher about the STUN server.
  for (int i = 0; i < 500 && !tcp_relay_probe_finished(ctx); ++i)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(state.probe_verdict, hub::ProbeVerdict::Answered);
  std::lock_guard lock(probed_mutex);
  EXPECT_EQ(probed, (std::vector<SocketAddress>{*plan.stun_address}));
}

TEST_F(FallbackFixture, AfterTheAnswerTheRestartFollowsOrTheNextSessionIsNamed) {
  tcp_relay_start(ctx, t0);
  EXPECT_EQ(fall_back(false, true, true), FallbackNext::RelayRestart);
  EXPECT_FALSE(state.pending_restart);

  RecordedLog log;
  plan.bridges.clear();
  state = {};
  plan.unanswered_server.reset();
  tcp_relay_start(ctx, t0);
  EXPECT_EQ(fall_back(false, true, false), FallbackNext::Nothing);
  EXPECT_TRUE(has_line(log,
                       "the viewer does not take ICE restarts: this session stays as it is; the "
                       "next one relays over TCP from the start"));
}

TEST_F(FallbackFixture, AFallbackLateInTheSessionPushesTheVerdictBack) {
  tcp_relay_start(ctx, t0);
  (void)run(tcp_relay_fallback(ctx, peer, false, false, true, t0 + 10s));
  EXPECT_EQ(state.verdict_at, t0 + 18s);
}

TEST_F(FallbackFixture, WhatTheFallbackDoesWithoutAMove) {
  struct Row {
    const char* name;
    bool announced;
    bool connected;
    std::vector<protocol::IceServer> request;
    bool refuse;
    const char* line;
  };
  const std::vector<Row> rows = {
      {"relay from the start", true, false, {}, false,
       "the relay over TCP was gathered from the start: no ICE restart"},
      {"relay from the start, connected", true, true, {}, false,
       "the session is connected already: no move to the relay over TCP"},
      {"no TCP relay at all", false, false,
       {{{"turn:127.0.0.1:3478?transport=udp"}, {"u"}, {"c"}}}, false,
       "the server gave no relay over TCP or TLS: only a phone on this PC's LAN can connect"},
      {"WebRTC refuses", false, false, {{{"turn:127.0.0.1:3478?transport=tcp"}, {"u"}, {"c"}}},
       true, "could not give WebRTC the relay over TCP: the configuration changed a certificate"},
  };
  for (const auto& row : rows) {
    RecordedLog log;
    plan.bridges.clear();
    plan.relay_announced = row.announced;
    plan.unanswered_server.reset();
    state = {};
    peer.configured.clear();
    peer.refuse = row.refuse;
    if (!row.request.empty())
      ctx.request_servers = row.request;
    tcp_relay_start(ctx, t0);
    EXPECT_EQ(fall_back(row.connected, true, true), FallbackNext::Nothing) << row.name;
    EXPECT_TRUE(has_line(log, row.line)) << row.name;
    EXPECT_FALSE(state.pending_restart) << row.name;
    if (row.announced) {
      EXPECT_TRUE(plan.bridges.empty()) << row.name;
      EXPECT_FALSE(plan.unanswered_server) << row.name;
    }
    if (row.refuse) {
      EXPECT_EQ(plan.bridges.size(), 1u) << row.name;  // the bridges stay
    }
  }
}

TEST_F(FallbackFixture, TheVerdictNamesWhatHoldsUdpBack) {
  RecordedLog log;
  plan.unanswered_server = plan.stun_address;
  state.probe_verdict = hub::ProbeVerdict::Answered;
  EXPECT_EQ(run(tcp_relay_udp_verdict(ctx)), "pc udp blocked");
  const auto text = std::string(
      "not connected: the server does not answer Kestrovan over UDP, and does answer another "
      "program on this PC: a firewall rule or a security program is holding Kestrovan's UDP "
      "back, and no relay over TCP or TLS was had");
  const auto lines = log.with_message(text);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("firewall_block_rules"), "nftables inet t c handle 3");
  EXPECT_EQ(lines[0].field("security_programs"), "");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(notes[0].ends_with("rules 1"));

  // A detection that fails counts as empty findings with an unknown verdict.
  relay_services.detect_security_software = [](hub::ProbeVerdict) -> hub::SecurityFindings {
    throw std::runtime_error("no");
  };
  EXPECT_EQ(run(tcp_relay_udp_verdict(ctx)), "pc udp blocked");
  EXPECT_TRUE(has_line(log,
                       "not connected: the server does not answer Kestrovan over UDP (no other "
                       "program could be asked), and no relay over TCP or TLS was had"));
}

// After a connection: the bridges stay when the pair runs through them, else they close once.
TEST_F(FallbackFixture, TheBridgeCheckKeepsOrClosesTheBridges) {
  tcp_relay_start(ctx, t0);
  (void)fall_back(false, true, true);
  ASSERT_EQ(plan.bridges.size(), 1u);
  tcp_relay_candidate(ctx, "candidate:1 1 udp 5 198.51.100.4 50000 typ relay",
                      plan.bridges[0].url());
  EXPECT_EQ(plan.bridge_addresses, (std::vector<std::string>{"198.51.100.4 50000"}));
  EXPECT_FALSE(state.udp_answered);

  {
    RecordedLog log;
    const hub::LocalCandidate via{hub::CandidateType::Relay, "198.51.100.4", 50000};
    tcp_relay_connected(ctx, via, t0 + 20s);
    EXPECT_TRUE(state.tcp_relay_in_use);
    EXPECT_FALSE(state.bridge_check_armed);
  }
  {
    RecordedLog log;
    const hub::LocalCandidate direct{hub::CandidateType::Host, "192.168.1.5", 50001};
    state.tcp_relay_in_use = false;
    tcp_relay_connected(ctx, direct, t0 + 20s);
    EXPECT_TRUE(state.bridge_check_armed);
    EXPECT_EQ(state.bridge_check_at, t0 + 25s);
    tcp_relay_bridge_check(ctx, direct);
    tcp_relay_bridge_check(ctx, direct);
    EXPECT_TRUE(plan.bridges_closed);
    EXPECT_EQ(log.with_message("connected without the relay over TCP: its connection to the "
                               "server is closed")
                  .size(),
              1u);
    // Closed bridges stay closed: no new check is armed.
    state.bridge_check_armed = false;
    tcp_relay_connected(ctx, direct, t0 + 30s);
    EXPECT_FALSE(state.bridge_check_armed);
  }
  {
    RecordedLog log;
    plan.bridges_closed = false;
    tcp_relay_bridge_check(ctx, std::nullopt);
    EXPECT_TRUE(has_line(log, "the relay over TCP is the path in use now: kept"));
    EXPECT_TRUE(state.tcp_relay_in_use);
  }
  // A relay from another server counts as an answer over UDP.
  tcp_relay_candidate(ctx, "candidate:2 1 udp 5 203.0.113.9 3000 typ relay",
                      "turn:203.0.113.1:3478?transport=udp");
  EXPECT_TRUE(state.udp_answered);
  EXPECT_FALSE(fallback_polled(ctx, false));
}

}  // namespace
}  // namespace kestrovan::session
