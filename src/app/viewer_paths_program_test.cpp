// The session's network paths from outside: the real program's `run` on this PC's side of a veth
// link, headless Chromium as the phone in a network namespace of its own on the other side, coturn
// over TCP as the session's TURN server, nftables holding UDP back on the link. Each step waits
// within a bound and fails with its name and the program's last log lines.
#include <string>

#include <gtest/gtest.h>

#include "app/testing/viewer_test_harness.h"
#include "rtc/testing/coturn_harness.h"

namespace kestrovan {
namespace {

using hub::testing::ChromiumViewer;
using hub::testing::coturn_ice;
using hub::testing::decodes_more;
using hub::testing::logged_regex;
using hub::testing::NftTable;
using hub::testing::PhoneNetwork;
using hub::testing::StreamerUnderTest;
using rtc::testing::Coturn;
using namespace std::chrono_literals;

// The Chromium driver's run outlasts the slowest of these tests.
constexpr int kViewerSeconds = 300;

std::string failure(const char* step, const StreamerUnderTest& pc, const ChromiumViewer& viewer) {
  return std::string("step: ") + step + "\n--- the streamer's last log lines:\n" + pc.log_tail() +
         "--- Chromium:\n" + viewer.browser_log().substr(0, 4000);
}

class ViewerPathsProgram : public ::testing::Test {
 protected:
  // Starts the program with one app (and `environment`); its id once the program offered it.
  static uint64_t start_with_app(StreamerUnderTest& pc,
                                 std::map<std::string, std::string> environment = {}) {
    pc.add_app("Acme");
    pc.start({"run", "--codec", "vp9"}, std::move(environment));
    if (!pc.connect())
      return 0;
    return pc.app_id("Acme");
  }
  // Ends the session as the viewer's leaving (unless it ended already), waits for its own end line,
  // then stops the program. How the program exits is the program tests' matter, not these.
  static void end_then_stop(StreamerUnderTest& pc, ChromiumViewer& viewer, bool ended = false) {
    if (!ended)
      pc.end_session("viewer left");
    EXPECT_TRUE(viewer.run_until([&] { return pc.logged("session: session ended id="); }, 15s))
        << pc.log_tail();
    (void)pc.stop();
  }
  // Requests a session and moves signals until it streams: "connected; streaming" logged and the
  // first `frame_size` on "input".
  static bool streaming(StreamerUnderTest& pc,
                        ChromiumViewer& viewer,
                        uint64_t app,
                        nlohmann::json ice,
                        std::chrono::milliseconds limit = 45s) {
    pc.request_session(app, std::move(ice));
    return viewer.run_until(
        [&] {
          return pc.logged("connected; streaming") && !viewer.input_events("frame_size").empty();
        },
        limit);
  }
};

// coturn over TCP only is the session's TURN server, so the session relays over TCP from the
// start (a bridge beside UDP). With every datagram between this PC and the phone dropped but
// coturn's relayed ones, the phone gets the picture through the bridge, which stays; with the link
// open, the session connects directly and 5 s later the bridge's server connection is closed.
struct RelayCase {
  const char* name;
  bool udp_dropped;
};
void PrintTo(const RelayCase& c, std::ostream* out) {
  *out << c.name;
}

class ViewerRelayOverTcp : public ViewerPathsProgram,
                           public ::testing::WithParamInterface<RelayCase> {};

TEST_P(ViewerRelayOverTcp, TheBridgeCarriesThePairOnlyWhenUdpIsHeldBack) {
  KESTROVAN_REQUIRE_PATH_PEERS();
  const RelayCase& c = GetParam();
  PhoneNetwork phone;
  ASSERT_TRUE(phone.ready());
  Coturn turn({.streams_only = true, .relay_ip = PhoneNetwork::kPcAddress});
  ASSERT_TRUE(turn.started());
  std::optional<NftTable> rules;
  if (c.udp_dropped) {
    rules.emplace();
    ASSERT_TRUE(hub::testing::drop_udp_but_relays(*rules, turn.port()));
  }
  StreamerUnderTest pc;
  const uint64_t app = start_with_app(pc);
  ASSERT_NE(app, 0u) << pc.log_tail();
  ChromiumViewer viewer(pc, kViewerSeconds, phone.launcher());
  ASSERT_TRUE(viewer.ready());

  ASSERT_TRUE(streaming(pc, viewer, app, coturn_ice(turn.port())))
      << failure("connected and streaming", pc, viewer) << turn.log_text();
  if (c.udp_dropped) {
    EXPECT_TRUE(logged_regex(pc, R"( connected .*path="?relay over TCP)")) << pc.log_tail();
    EXPECT_TRUE(pc.logged("a relay candidate through the relay over TCP")) << pc.log_tail();
  } else {
    EXPECT_TRUE(logged_regex(pc, R"( connected .*path="?direct)")) << pc.log_tail();
  }
  ASSERT_TRUE(decodes_more(viewer, 10, 30s)) << failure("frames decoded", pc, viewer);

  // coturn saw the bridge's TCP session end.
  const auto closed = [&] {
    const std::string log = turn.log_text();
    return log.find("TCP connection closed by client") != std::string::npos;
  };
  const std::string close_line =
      "connected without the relay over TCP: its connection to the server is closed";
  if (c.udp_dropped) {
    // The pair runs through the bridge from the connection on, so the bridge check (5 s after a
    // connection without it) is never armed: the bridge and its server connection stay.
    (void)viewer.run_until([] { return false; }, 8s);
    ASSERT_TRUE(decodes_more(viewer, 10, 30s)) << failure("frames 8 s later", pc, viewer);
    EXPECT_FALSE(pc.logged(close_line)) << pc.log_tail();
    EXPECT_FALSE(closed()) << turn.log_text();
  } else {
    // The check follows the pair in use 5 s after the connection: the direct one, unless ICE has
    // moved the session onto the bridge's relay meanwhile (a slow machine can miss the direct
    // pair's answers for a second).
    const char* kept_line = "the relay over TCP is the path in use now: kept";
    ASSERT_TRUE(viewer.run_until(
        [&] { return pc.logged(close_line) || pc.logged(kept_line); }, 15s))
        << failure("the bridge check", pc, viewer);
    if (pc.logged(kept_line)) {
      const std::string log = pc.log();
      const auto moved = log.find("selected the pair relay udp");
      EXPECT_TRUE(moved != std::string::npos && moved < log.find(kept_line)) << pc.log_tail();
      EXPECT_FALSE(closed()) << turn.log_text();
    } else {
      EXPECT_TRUE(viewer.run_until(closed, 10s)) << turn.log_text();
      const std::string log = pc.log();
      EXPECT_EQ(log.find(close_line), log.rfind(close_line)) << pc.log_tail();
    }
    EXPECT_TRUE(decodes_more(viewer, 10, 30s)) << failure("frames after the check", pc, viewer);
  }
  end_then_stop(pc, viewer);
}

INSTANTIATE_TEST_SUITE_P(Cases,
                         ViewerRelayOverTcp,
                         ::testing::Values(RelayCase{"AllUdpDropped", true},
                                           RelayCase{"LinkOpen", false}),
                         [](const ::testing::TestParamInfo<RelayCase>& info) {
                           return std::string(info.param.name);
                         });

// The relay over TCP is not gathered from the start, and the session's own sockets hear nothing
// but the bridges: 4 s in, the session starts a bridge, gives WebRTC the relay over TCP and moves
// the connection onto it with an ICE restart.
TEST_F(ViewerPathsProgram, DeafSessionFallsBackToTheRelayOverTcp) {
  KESTROVAN_REQUIRE_PATH_PEERS();
  PhoneNetwork phone;
  ASSERT_TRUE(phone.ready());
  Coturn turn({.streams_only = true, .udp_too = true, .relay_ip = PhoneNetwork::kPcAddress});
  ASSERT_TRUE(turn.started());
  StreamerUnderTest pc;
  const uint64_t app = start_with_app(
      pc, {{"KESTROVAN_TCP_RELAY_FROM_START", "0"}, {"KESTROVAN_TEST_UDP_UNANSWERED", "webrtc-peer"}});
  ASSERT_NE(app, 0u) << pc.log_tail();
  ChromiumViewer viewer(pc, kViewerSeconds, phone.launcher());
  ASSERT_TRUE(viewer.ready());
  viewer.takes_ice_restarts = true;

  ASSERT_TRUE(streaming(pc, viewer, app, coturn_ice(turn.port()), 60s))
      << failure("connected and streaming", pc, viewer) << turn.log_text();
  const std::string log = pc.log();
  EXPECT_NE(log.find("this session's own STUN and TURN got no answer over UDP in 4000 ms"),
            std::string::npos)
      << pc.log_tail();
  EXPECT_NE(log.find("the server does not answer this PC over UDP: relaying over turn:127.0.0.1:" +
                     std::to_string(turn.port()) + " instead"),
            std::string::npos)
      << pc.log_tail();
  EXPECT_NE(log.find("ICE restart: sent offer (generation 1, reason: the server does not answer "
                     "this PC over UDP: through the relay over TCP)"),
            std::string::npos)
      << pc.log_tail();
  EXPECT_TRUE(logged_regex(pc, R"( connected .*path="?relay over TCP)")) << pc.log_tail();
  ASSERT_TRUE(decodes_more(viewer, 10, 30s)) << failure("frames decoded", pc, viewer);
  EXPECT_TRUE(pc.sent_of("end_session").empty()) << pc.log_tail();
  end_then_stop(pc, viewer);
}

// The server offers STUN alone (no relay over TCP or TLS) and all UDP is held back: the session
// never connects and ends, 12 s after its UDP preparation began, as "pc udp blocked".
TEST_F(ViewerPathsProgram, NoRelayOverTcpEndsAsPcUdpBlocked) {
  KESTROVAN_REQUIRE_PATH_PEERS();
  PhoneNetwork phone;
  ASSERT_TRUE(phone.ready());
  Coturn turn({.streams_only = true});
  ASSERT_TRUE(turn.started());
  NftTable rules;
  const std::string link = std::string("\"") + PhoneNetwork::kPcLink + "\"";
  ASSERT_TRUE(rules.add("out", "udp dport " + std::to_string(turn.port()) + " drop"));
  ASSERT_TRUE(rules.add("out", "oifname " + link + " meta l4proto udp drop"));
  ASSERT_TRUE(rules.add("in", "iifname " + link + " meta l4proto udp drop"));
  StreamerUnderTest pc;
  const uint64_t app = start_with_app(pc);
  ASSERT_NE(app, 0u) << pc.log_tail();
  ChromiumViewer viewer(pc, kViewerSeconds, phone.launcher());
  ASSERT_TRUE(viewer.ready());

  const auto asked = std::chrono::steady_clock::now();
  pc.request_session(
      app, {{"servers", {{{"urls", {"stun:127.0.0.1:" + std::to_string(turn.port())}}}}},
            {"relay_only", false}});
  std::optional<std::string> reason;
  ASSERT_TRUE(viewer.run_until(
      [&] {
        for (const auto& m : pc.sent_of("end_session"))
          reason = m.value("reason", "");
        return reason.has_value();
      },
      60s))
      << failure("the session's end", pc, viewer);
  EXPECT_EQ(*reason, "pc udp blocked") << pc.log_tail();
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 12s);
  EXPECT_TRUE(pc.logged(", and no relay over TCP or TLS was had")) << pc.log_tail();
  EXPECT_FALSE(logged_regex(pc, R"( connected session_id=)")) << pc.log_tail();
  end_then_stop(pc, viewer, true);
}

// Streaming directly; then the link drops every datagram of the phone's port in the selected pair.
// The PC restarts ICE (generation 1), Chromium answers with fresh candidates, and the picture comes
// again.
TEST_F(ViewerPathsProgram, APathChangeIsMendedByAnIceRestart) {
  KESTROVAN_REQUIRE_PATH_PEERS();
  PhoneNetwork phone;
  ASSERT_TRUE(phone.ready());
  StreamerUnderTest pc;
  const uint64_t app = start_with_app(pc);
  ASSERT_NE(app, 0u) << pc.log_tail();
  ChromiumViewer viewer(pc, kViewerSeconds, phone.launcher());
  ASSERT_TRUE(viewer.ready());
  viewer.takes_ice_restarts = true;

  ASSERT_TRUE(streaming(pc, viewer, app,
                        {{"servers", nlohmann::json::array()}, {"relay_only", false}}))
      << failure("connected and streaming", pc, viewer);
  EXPECT_TRUE(pc.logged("the viewer takes part in ICE restarts")) << pc.log_tail();
  ASSERT_TRUE(decodes_more(viewer, 10, 30s)) << failure("frames decoded", pc, viewer);
  const auto before = viewer.selected_pair();
  ASSERT_TRUE(before) << failure("Chromium's selected pair", pc, viewer);
  const auto port = before->local.value("port", 0);
  ASSERT_NE(port, 0) << before->local.dump();

  NftTable rules;
  ASSERT_TRUE(rules.add("out", "udp dport " + std::to_string(port) + " drop"));
  ASSERT_TRUE(rules.add("in", "udp sport " + std::to_string(port) + " drop"));
  ASSERT_TRUE(viewer.run_until([&] { return pc.logged("ICE restart: sent offer (generation 1, "); },
                               40s))
      << failure("the restart's offer", pc, viewer);
  ASSERT_TRUE(viewer.run_until([&] { return pc.logged("ICE restart: connected again after "); },
                               40s))
      << failure("connected again", pc, viewer);
  EXPECT_TRUE(logged_regex(pc, R"(ICE restart: connected again after \d+ ms \(generation 1\))"))
      << pc.log_tail();
  EXPECT_TRUE(pc.logged("ICE restart: answer applied (generation 1)")) << pc.log_tail();
  ASSERT_TRUE(decodes_more(viewer, 10, 30s)) << failure("frames after the restart", pc, viewer);
  const auto after = viewer.selected_pair();
  ASSERT_TRUE(after) << failure("Chromium's new pair", pc, viewer);
  EXPECT_NE(after->local.value("port", 0), port) << after->local.dump();
  EXPECT_TRUE(pc.sent_of("end_session").empty()) << pc.log_tail();
  end_then_stop(pc, viewer);
}

}  // namespace
}  // namespace kestrovan
