// The session's UDP plan: the URL rules and the rewrite of the ICE servers as tables, the decision
// lines, and the whole operation with and without a STUN server.
#include "session/paths/udp_plan.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "hub/status_board.h"
#include "rtc/testing/coturn_harness.h"
#include "runtime/blocking.h"
#include "runtime/testing/test_support.h"
#include "session/paths/paths_log.h"
#include "session/paths/testing/turn_tcp_test_support.h"
#include "session/paths/testing/udp_test_services.h"
#include "session/paths/udp_matrix.h"

namespace kestrovan::session {
namespace {

using namespace std::chrono_literals;
using protocol::IceServer;
using testing::FieldLogCapture;

// Sets an environment variable for the scope (unset when `value` is none), restoring it after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name))
      old_ = old;
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

IceServer server(std::vector<std::string> urls, std::string user = "u", std::string pass = "p") {
  return IceServer{std::move(urls), std::move(user), std::move(pass)};
}

TEST(UdpPlanTest, StunTargets) {
  struct Case {
    std::vector<IceServer> servers;
    std::optional<std::string> target;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{server({"turn:t.example:3478"})}, std::nullopt},
      {{server({"stuns:s.example:5349"})}, std::nullopt},
      {{server({"stun:"})}, ":3478"},
      {{server({"stun:s.example"})}, "s.example:3478"},
      {{server({"stun:s.example:19302?x=1"})}, "s.example:19302"},
      {{server({"stun:s.example?transport=udp"})}, "s.example:3478"},
      {{server({"turn:t:1"}), server({"stuns:a", "stun:second:7", "stun:third"})}, "second:7"},
      {{server({"stun:[2001:db8::1]:3478"})}, "[2001:db8::1]:3478"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(stun_target_from_ice(c.servers), c.target);
}

TEST(UdpPlanTest, TcpRelayUrls) {
  struct Case {
    const char* url;
    std::optional<TcpRelay> relay;
  };
  const Case cases[] = {
      {"turn:t.example:3478?transport=tcp", TcpRelay{"t.example", 3478, false}},
      {"turn:t.example?transport=TCP", TcpRelay{"t.example", 3478, false}},
      {"turn:t.example:80?foo=1&Transport=Tcp", TcpRelay{"t.example", 80, false}},
      {"turns:t.example", TcpRelay{"t.example", 5349, true}},
      {"turns:t.example:443?transport=tcp", TcpRelay{"t.example", 443, true}},
      {"turns:[2001:db8::5]:443", TcpRelay{"2001:db8::5", 443, true}},
      {"turn:t.example:3478?transport=udp", std::nullopt},
      {"turn:t.example:3478", std::nullopt},
      {"turn:t.example:3478?transport=tcpx", std::nullopt},
      {"turn:t.example:65536?transport=tcp", std::nullopt},
      {"turn:t.example:x?transport=tcp", std::nullopt},
      {"turns:t.example:", std::nullopt},
      {"turns::443", std::nullopt},
      {"turns:[]:443", std::nullopt},
      {"stun:t.example:3478?transport=tcp", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tcp_relay_of_url(c.url), c.relay) << c.url;

  EXPECT_EQ(unanswered_test_url("turn:t.example:3478?transport=udp"),
            "turn:127.0.0.1:9?transport=udp");
  EXPECT_EQ(unanswered_test_url("stun:s.example:3478"), "stun:127.0.0.1:9");
  EXPECT_EQ(unanswered_test_url("stun:s.example?"), "stun:127.0.0.1:9");
}

TEST(UdpPlanTest, RelayFromStartAndTheTestFlag) {
  struct Case {
    std::optional<std::string> env;
    bool from_start;
  };
  const Case cases[] = {{std::nullopt, true}, {"", true}, {"1", true}, {"00", true}, {"0", false}};
  for (const auto& c : cases) {
    ScopedEnv env("KESTROVAN_TCP_RELAY_FROM_START", c.env);
    EXPECT_EQ(tcp_relay_from_start_env(), c.from_start) << c.env.value_or("(unset)");
  }
  // No STUN address: never; "0": only after an unanswered session lately.
  EXPECT_FALSE(relay_from_start(false, true, true));
  EXPECT_TRUE(relay_from_start(true, false, true));
  EXPECT_FALSE(relay_from_start(true, false, false));
  EXPECT_TRUE(relay_from_start(true, true, false));

  for (const auto& [value, on] :
       {std::pair<const char*, bool>{"1", true}, {"true", false}, {"webrtc", false}, {"", false}}) {
    ScopedEnv env("KESTROVAN_TEST_UDP_UNANSWERED", value);
    EXPECT_EQ(udp_unanswered_test_flag(), on) << value;
  }
}

struct Rewrite {
  std::vector<IceServer> servers;
  std::vector<std::vector<TcpRelay>> bridged;
  std::vector<std::vector<TcpRelay>> started;
  std::vector<runtime::Duration> delays;
};

// The rewrite with bridges that "bind" at 192.168.1.5, ports from 50000 (or fail).
Rewrite rewrite(const std::vector<IceServer>& servers,
                bool wanted,
                bool test_flag,
                bool bridges_fail = false) {
  Rewrite r;
  uint16_t port = 50000;
  const BridgeStart start = [&](std::vector<TcpRelay> relays,
                                runtime::Duration delay) -> Result<std::string, Error> {
    r.started.push_back(relays);
    r.delays.push_back(delay);
    if (bridges_fail)
      return Err{Error("Cannot assign requested address")
                     .with_context("binding the TURN-over-TCP bridge")};
    return "turn:192.168.1.5:" + std::to_string(port++) + "?transport=udp";
  };
  r.servers = rewrite_ice_servers(servers, wanted, test_flag, 250ms, start, "s1", r.bridged);
  return r;
}

TEST(UdpPlanTest, TheBridgeUrlTakesThePlaceOfTheFirstTcpUrl) {
  const IceServer mixed = server({"stun:s.example:3478", "turn:t.example:3478?transport=tcp",
                                  "turn:t.example:3478", "turns:t.example:443"},
                                 "alice", "secret");
  const TcpRelay tcp{"t.example", 3478, false};
  const TcpRelay tls{"t.example", 443, true};

  auto r = rewrite({mixed}, true, false);
  ASSERT_EQ(r.servers.size(), 1u);
  EXPECT_EQ(r.servers[0], server({"stun:s.example:3478", "turn:192.168.1.5:50000?transport=udp",
                                  "turn:t.example:3478"},
                                 "alice", "secret"));
  EXPECT_EQ(r.started, (std::vector<std::vector<TcpRelay>>{{tcp, tls}}));
  EXPECT_EQ(r.delays, std::vector<runtime::Duration>{250ms});
  EXPECT_EQ(r.bridged, r.started);

  // Not wanted: the TCP and TLS URLs still go; a server of nothing but them disappears.
  r = rewrite({mixed, server({"turns:only.example"})}, false, false);
  EXPECT_EQ(r.servers, (std::vector<IceServer>{server(
                           {"stun:s.example:3478", "turn:t.example:3478"}, "alice", "secret")}));
  EXPECT_TRUE(r.started.empty());

  // A bridge per server, in server order; one without TCP URLs gets none.
  r = rewrite({server({"turns:a.example"}), server({"stun:x"}),
               server({"turn:b.example:80?transport=tcp"})},
              true, false);
  EXPECT_EQ(r.servers, (std::vector<IceServer>{server({"turn:192.168.1.5:50000?transport=udp"}),
                                               server({"stun:x"}),
                                               server({"turn:192.168.1.5:50001?transport=udp"})}));
  EXPECT_EQ(r.bridged, (std::vector<std::vector<TcpRelay>>{{{"a.example", 5349, true}},
                                                           {{"b.example", 80, false}}}));

  // The test flag rewrites the kept URLs; the relays are still bridged.
  r = rewrite(
      {server({"stun:s.example:3478", "turn:t.example:3478?transport=udp", "turns:t.example"})},
      true, true);
  EXPECT_EQ(r.servers[0].urls,
            (std::vector<std::string>{"stun:127.0.0.1:9", "turn:127.0.0.1:9?transport=udp",
                                      "turn:192.168.1.5:50000?transport=udp"}));
}

TEST(UdpPlanTest, ABridgeThatCannotStartIsLoggedAndSkipped) {
  FieldLogCapture logs(kSessionPathsLogTarget);
  auto r = rewrite({server({"turns:a.example"}), server({"stun:x", "turn:b:1?transport=tcp"})},
                   true, false, true);
  EXPECT_EQ(r.servers, (std::vector<IceServer>{server({"stun:x"})}));
  EXPECT_TRUE(r.bridged.empty());
  EXPECT_EQ(r.started.size(), 2u);
  const auto lines = logs.with(
      "no TURN over TCP or TLS: binding the TURN-over-TCP bridge: Cannot assign requested address");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, log::Level::Warn);
  EXPECT_EQ(lines[0].fields.at("session_id"), "s1");
}

TEST(UdpPlanTest, DecisionLines) {
  const std::vector<std::vector<TcpRelay>> two = {{{"a", 443, true}, {"a", 3478, false}},
                                                  {{"b", 3478, false}}};
  const std::string relays = "turns:a:443 or turn:a:3478, turn:b:3478";
  struct Case {
    bool lately;
    bool unanswered;
    bool bridges;
    std::optional<DecisionLine> line;
  };
  const Case cases[] = {
      {true, true, true,
       DecisionLine{log::Level::Warn,
                    "a session a while ago got no answer over UDP: relaying over " + relays +
                        " from the start, beside UDP"}},
      {false, false, true,
       DecisionLine{log::Level::Info,
                    "the relay over TCP is gathered from the start, beside UDP: " + relays}},
      {false, false, false, std::nullopt},
      {true, false, false, std::nullopt},
      {false, true, true,
       DecisionLine{
           log::Level::Warn,
           "the server does not answer this PC over UDP: relaying over " + relays + " instead"}},
      {false, true, false,
       DecisionLine{log::Level::Warn,
                    "the server does not answer this PC over UDP, and gave no relay over TCP or "
                    "TLS: only a phone on this PC's LAN can connect"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(udp_decision_line(c.lately, c.unanswered, c.bridges ? two : decltype(two){}), c.line)
        << c.lately << c.unanswered << c.bridges;
}

UdpPathPlan run_plan(UdpCheckInputs inputs) {
  std::optional<UdpPathPlan> plan;
  testing::run_task([](UdpCheckInputs inputs, std::optional<UdpPathPlan>& plan) -> runtime::Task {
    plan.emplace(co_await session_udp_check(std::move(inputs)));
  }(std::move(inputs), plan));
  return std::move(*plan);
}

class UdpPlanRunTest : public ::testing::Test {
 protected:
  UdpPlanRunTest() {
    forget_udp_state_for_testing();
    hub::status_set_udp_blocked(false);
  }
  ~UdpPlanRunTest() override {
    // The checks' blocking threads outlive the plan; none may be left running at exit.
    EXPECT_TRUE(testing::wait_until([] { return runtime::blocking_jobs_running() == 0; }, 30s));
    forget_udp_state_for_testing();
  }

  size_t starting(std::string_view prefix) const {
    size_t n = 0;
    for (const auto& m : logs.messages())
      n += m.starts_with(prefix);
    return n;
  }
  // Waits for the ends of the detached matrices and checks, which still log.
  void wait_for_detached(size_t matrices, size_t checks) {
    EXPECT_TRUE(testing::wait_until(
        [&] {
          return starting("the UDP check, socket by socket") >= matrices &&
                 starting("the UDP check: the server's STUN asked") >= checks;
        },
        30s));
  }
  testing::TestServices services{{.outward = std::optional<std::string>()}};
  ScopedEnv test_flag{"KESTROVAN_TEST_UDP_UNANSWERED", std::nullopt};
  FieldLogCapture logs{kSessionPathsLogTarget};
};

// No STUN URL: no check, native sockets, no bridge, no status change, no decision.
TEST_F(UdpPlanRunTest, WithoutStunNothingIsChecked) {
  UdpCheckInputs in;
  in.ice = {{server({"turn:t.example:3478?transport=tcp", "turn:t.example:3478"})}, true};
  in.session_id = "s1";
  in.mode_hint = SocketMode{.plain = true};  // remembered, but there is no STUN address
  const auto plan = run_plan(std::move(in));
  EXPECT_EQ(plan.ice_servers, std::vector<IceServer>{server({"turn:t.example:3478"})});
  EXPECT_TRUE(plan.relay_only);
  EXPECT_TRUE(plan.bridges.empty());
  EXPECT_EQ(plan.unanswered_server, std::nullopt);
  EXPECT_FALSE(plan.relay_announced);
  EXPECT_TRUE(plan.socket_mode.is_native());
  EXPECT_FALSE(hub::status_link_flags().udp_blocked);
  EXPECT_TRUE(logs.lines().empty());
}

// The test flag without any STUN URL: as unanswered at 127.0.0.1:9, the relays bridged at once.
TEST_F(UdpPlanRunTest, TheTestFlagBridgesAtOnce) {
  ScopedEnv flag("KESTROVAN_TEST_UDP_UNANSWERED", "1");
  UdpCheckInputs in;
  in.ice = {{server({"turns:t.example:5349", "turn:t.example:3478?transport=udp"})}, false};
  in.session_id = "s2";
  auto plan = run_plan(std::move(in));
  ASSERT_EQ(plan.bridges.size(), 1u);
  const auto& bridge = plan.bridges[0];
  EXPECT_EQ(plan.ice_servers,
            std::vector<IceServer>{server({bridge.url(), "turn:127.0.0.1:9?transport=udp"})});
  EXPECT_EQ(bridge.relays(), (std::vector<TcpRelay>{{"t.example", 5349, true}}));
  EXPECT_EQ(plan.unanswered_server, SocketAddress::parse("127.0.0.1:9"));
  EXPECT_FALSE(plan.relay_announced);
  EXPECT_TRUE(hub::status_link_flags().udp_blocked);
  EXPECT_EQ(logs.messages(),
            (std::vector<std::string>{
                "KESTROVAN_TEST_UDP_UNANSWERED=1: as if the server did not answer over UDP",
                "the server does not answer this PC over UDP: relaying over turns:t.example:5349 "
                "instead"}));
  EXPECT_EQ(logs.lines()[1].fields.at("session_id"), "s2");
}

// A session right after an unanswered one does not wait for its check and bridges from the start.
TEST_F(UdpPlanRunTest, AfterAnUnansweredSessionItDoesNotWait) {
  note_udp_unanswered(SocketMode{}, platform::clock().steady_now());
  ScopedEnv off("KESTROVAN_TCP_RELAY_FROM_START", "0");
  auto in = udp_check_inputs(
      SocketAddress::parse("127.0.0.1:9"),
      {{server({"stun:127.0.0.1:9", "turn:127.0.0.1:9?transport=tcp"})}, false}, "s3");
  ASSERT_TRUE(in.unanswered_lately);
  ASSERT_TRUE(in.relay_from_start);
  const auto begun = std::chrono::steady_clock::now();
  auto plan = run_plan(std::move(in));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2500ms) << "the 3 s check was not awaited";
  ASSERT_EQ(plan.bridges.size(), 1u);
  EXPECT_EQ(plan.ice_servers[0].urls,
            (std::vector<std::string>{"stun:127.0.0.1:9", plan.bridges[0].url()}));
  EXPECT_EQ(plan.unanswered_server, SocketAddress::parse("127.0.0.1:9"));
  EXPECT_TRUE(plan.socket_mode.is_native());
  EXPECT_TRUE(hub::status_link_flags().udp_blocked);
  const auto messages = logs.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "a session a moment ago got no answer over UDP: not waiting for this "
                      "session's UDP check"),
            messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "a session a while ago got no answer over UDP: relaying over "
                      "turn:127.0.0.1:9 from the start, beside UDP"),
            messages.end());
  wait_for_detached(1, 1);
}

// Against coturn's STUN: answered, the relay over TCP gathered from the start beside UDP unless
// KESTROVAN_TCP_RELAY_FROM_START is "0".
TEST_F(UdpPlanRunTest, AnAnsweredCheckBridgesFromTheStartUnlessSwitchedOff) {
  KESTROVAN_REQUIRE_PEER(rtc::testing::Coturn::installed(), "coturn");
  rtc::testing::Coturn stun;
  ASSERT_TRUE(stun.started());
  const std::string stun_text = "127.0.0.1:" + std::to_string(stun.port());
  for (const bool from_start : {true, false}) {
    hub::status_set_udp_blocked(true);
    UdpCheckInputs in;
    in.stun_address = SocketAddress::parse(stun_text);
    in.ice = {{server({"stun:" + stun_text, "turn:127.0.0.1:1?transport=tcp"})}, false};
    in.session_id = "s4";
    in.relay_from_start = relay_from_start(true, false, from_start);
    auto plan = run_plan(std::move(in));
    EXPECT_FALSE(hub::status_link_flags().udp_blocked) << "the answered check clears the flag";
    EXPECT_EQ(plan.unanswered_server, std::nullopt);
    EXPECT_EQ(plan.bridges.size(), from_start ? 1u : 0u);
    EXPECT_EQ(plan.relay_announced, from_start);
    EXPECT_EQ(plan.ice_servers[0].urls.size(), from_start ? 2u : 1u);
  }
  const auto gathered =
      logs.with("the relay over TCP is gathered from the start, beside UDP: turn:127.0.0.1:1");
  EXPECT_EQ(gathered.size(), 1u);
  wait_for_detached(2, 2);
}

}  // namespace
}  // namespace kestrovan::session
