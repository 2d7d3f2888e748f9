// The session loop's ICE restarts and relay over TCP on a scripted connection and the manual
// clock: a restart after a disconnection and its answer, the switch that turns restarts off, the
// fall-back before the answer, and the end for a PC whose UDP is blocked.
#include "session/session_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/testing/recorded_log_test_support.h"
#include "runtime/asio_runtime.h"
#include "runtime/blocking.h"
#include "session/paths/testing/udp_test_services.h"
#include "session/testing/scripted_peer_test_support.h"

namespace kestrovan::session {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using State = webrtc::RTCPeerConnectionState;
namespace sp = protocol::signal_payload;

const media::VideoCodec kAv1Codec = media::VideoCodec::Av1{false};

struct PathsPeer final : testing::RecordingPeer {
  int restart_offers = 0;  // guarded by mutex

  asio::awaitable<std::string> create_offer() override { co_return "offer-0"; }
  asio::awaitable<void> apply_answer(std::string) override {
    note("apply_answer");
    co_return;
  }
  asio::awaitable<Result<void, webrtc::WebrtcError>> add_remote_candidate(
      webrtc::RTCIceCandidateInit candidate) override {
    note("add " + candidate.candidate);
    co_return Result<void, webrtc::WebrtcError>();
  }
  asio::awaitable<std::optional<SelectedPair>> selected_pair() override {
    co_return SelectedPair{protocol::NetworkPath::Direct, {}};
  }
  asio::awaitable<std::string> create_restart_offer() override {
    int n = 0;
    {
      std::lock_guard lock(mutex);
      n = ++restart_offers;
    }
    note("restart_offer");
    co_return "offer-" + std::to_string(n);
  }
  asio::awaitable<std::optional<AnswerFailure>> apply_restart_answer(std::string sdp) override {
    note("apply_restart " + sdp);
    co_return std::nullopt;
  }
  asio::awaitable<void> set_ice_servers(std::vector<protocol::IceServer> servers,
                                        bool) override {
    note("set_ice_servers " + std::to_string(servers.size()));
    co_return;
  }
};

sp::Answer first_answer(bool takes_restarts) {
  sp::Answer a;
  a.sdp = "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 45\r\n";
  a.ice_restart = takes_restarts;
  return a;
}

struct PathsHarness : ::testing::Test, testing::LoopRun<PathsPeer> {
  std::vector<protocol::SignalPayload> seen;  // everything sent so far
  TcpRelayServices relay = TcpRelayServices::standard();
  std::vector<protocol::IceServer> request_servers;

  PathsHarness() : LoopRun(11) {
    relay.launcher_probe = [](SocketAddress) { return LauncherVerdict::NotAnswered; };
    relay.detect_security_software = [](hub::ProbeVerdict v) {
      return hub::SecurityFindings{v, {}, {}};
    };
    relay.note_udp_unanswered = [](SocketMode, platform::SteadyTime) {};
    relay.status_set_udp_blocked = [](bool) {};
    relay.status_set_udp_verdict = [](hub::SecurityFindings) {};
  }
  ~PathsHarness() override {
    if (runner.joinable()) {
      channel.sender.send(SessionEnd{true});
      (void)result.wait_for(10s);
      // The bridges' tasks keep the runtime busy: it stops with the loop.
      io.stop();
      runner.join();
    }
    testing::end_bridges(plan, io);
  }

  void start(bool restarts_allowed) {
    SessionLoopInputs in = inputs(2);
    in.codecs = {kAv1Codec};
    in.restarts_allowed = restarts_allowed;
    in.relay_services = relay;
    in.request_ice_servers = request_servers;
    // The loop runs on a thread of the task runtime, as a session does.
    run(std::move(in), true);
    ASSERT_TRUE(wait_until([&] { return !sent_offers().empty(); }));
  }
  void signal(protocol::SignalPayload payload) { channel.sender.send(SessionSignal{payload}); }
  void advance(std::chrono::nanoseconds total) { advance_in_steps(total, 50ms, 2ms); }
  // Advances in small steps until `done` holds, at most `limit` of the manual clock.
  template <class F>
  bool advance_until(F done, std::chrono::nanoseconds limit) {
    for (std::chrono::nanoseconds gone{}; gone <= limit; gone += 50ms) {
      if (wait_until_briefly(done))
        return true;
      clock.advance(50ms);
    }
    return wait_until(done);
  }
  template <class F>
  bool wait_until_briefly(F done) {
    for (int i = 0; i < 20; ++i) {
      if (done())
        return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  // Every offer sent so far.
  std::vector<sp::Offer> sent_offers() {
    for (auto& m : outbox->take_all())
      seen.push_back(std::get<protocol::to_server::Signal>(m).payload);
    std::vector<sp::Offer> out;
    for (const auto& p : seen) {
      if (auto* o = std::get_if<sp::Offer>(&p))
        out.push_back(*o);
    }
    return out;
  }
  template <class F>
  bool wait_until(F done) {
    for (int i = 0; i < 3000; ++i) {
      if (done())
        return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  NegotiationOutcome finish() {
    auto ended = outcome(10s);
    io.stop();
    runner.join();
    return ended;
  }
};

TEST_F(PathsHarness, ADisconnectionRestartsIceAndTheAnswerReconnects) {
  RecordedLog log;
  start(true);
  signal(first_answer(true));
  ASSERT_TRUE(wait_for_call("apply_answer"));
  events->push(StateChangeEvent{State::Connected});
  events->push(StateChangeEvent{State::Disconnected});
  ASSERT_TRUE(wait_until([&] { return !log.with_message("peer connection disconnected").empty(); }));
  advance(1200ms);
  EXPECT_EQ(sent_offers().size(), 1u);
  // The restart tick's 250 ms steps may each run a little late on a busy machine.
  ASSERT_TRUE(advance_until([&] { return sent_offers().size() == 2; }, 2s));
  const auto restart = sent_offers()[1];
  EXPECT_EQ(restart.sdp, "offer-1");
  EXPECT_TRUE(restart.ice_restart);
  EXPECT_EQ(restart.generation, 1u);

  // The viewer's candidate waits for the answer; an answer to another generation is ignored.
  signal(sp::Ice{"candidate:7 1 udp 1 10.0.0.7 7 typ host", "0", uint16_t{0}});
  auto stale = first_answer(true);
  stale.generation = 5;
  signal(stale);
  ASSERT_TRUE(wait_until(
      [&] { return !log.with_message("ignoring an answer to no offer out now").empty(); }));
  EXPECT_EQ(peer->count("add candidate:7 1 udp 1 10.0.0.7 7 typ host"), 0u);
  auto answer = first_answer(true);
  answer.sdp = "answer-1";
  answer.generation = 1;
  signal(answer);
  ASSERT_TRUE(wait_for_call("add candidate:7 1 udp 1 10.0.0.7 7 typ host"));
  EXPECT_EQ(peer->count("apply_restart answer-1"), 1u);
  EXPECT_EQ(log.with_message("ICE restart: answer applied (generation 1)").size(), 1u);
  advance(250ms);
  events->push(StateChangeEvent{State::Connected});
  ASSERT_TRUE(wait_until([&] {
    for (const auto& l : log.lines()) {
      if (l.message.starts_with("ICE restart: connected again after ") &&
          l.message.ends_with(" ms (generation 1)"))
        return true;
    }
    return false;
  }));
  // The series is over: no more offers.
  advance(6s);
  EXPECT_EQ(sent_offers().size(), 2u);
}

TEST_F(PathsHarness, TheSwitchOffMeansNoRestartEver) {
  RecordedLog log;
  start(false);
  EXPECT_FALSE(sent_offers()[0].ice_restart);
  signal(first_answer(true));
  ASSERT_TRUE(wait_for_call("apply_answer"));
  EXPECT_TRUE(log.with_message("the viewer takes part in ICE restarts").empty());
  events->push(StateChangeEvent{State::Disconnected});
  signal(sp::IceRestartRequest{"wifi"});
  ASSERT_TRUE(wait_until([&] {
    return !log.with_message("ICE restart asked for; this session does not restart").empty();
  }));
  advance(3s);
  EXPECT_EQ(sent_offers().size(), 1u);
  EXPECT_EQ(peer->count("restart_offer"), 0u);
  // A failed connection then ends the session after the linger.
  events->push(StateChangeEvent{State::Failed});
  ASSERT_TRUE(wait_until([&] { return !log.with_message("peer connection failed").empty(); }));
  ASSERT_TRUE(advance_until(
      [&] { return result.wait_for(0s) == std::future_status::ready; }, 4s));
  auto outcome = finish();
  ASSERT_TRUE(std::holds_alternative<NegotiationReason>(outcome));
  EXPECT_EQ(std::get<NegotiationReason>(outcome).text, "connection failed");
}

// Silence for 4 s before the answer: bridges start and WebRTC gets them; the answer then brings
// the restart onto the relay over TCP at once.
TEST_F(PathsHarness, TheFallbackBeforeTheAnswerRestartsWhenItComes) {
  testing::TestServices services{{.outward = std::optional<std::string>()}};
  RecordedLog log;
  plan.stun_address = SocketAddress::parse("127.0.0.1:3478");
  plan.ice_servers = {{{"stun:127.0.0.1:3478"}, {}, {}}};
  request_servers = {{{"stun:127.0.0.1:3478", "turns:127.0.0.1:5349"}, {"u"}, {"c"}}};
  start(true);
  advance(4100ms);
  ASSERT_TRUE(wait_for_call("set_ice_servers 1"));
  EXPECT_EQ(sent_offers().size(), 1u);
  signal(first_answer(true));
  const std::string sent_line =
      "ICE restart: sent offer (generation 1, reason: the server does not answer this PC over "
      "UDP: through the relay over TCP)";
  // The line is written once the offer has gone.
  ASSERT_TRUE(wait_until(
      [&] { return sent_offers().size() == 2 && !log.with_message(sent_line).empty(); }));
  EXPECT_EQ(sent_offers()[1].generation, 1u);
  EXPECT_EQ(log.with_message(sent_line).size(), 1u);
}

TEST_F(PathsHarness, NoConnectionWhileUdpIsUnansweredEndsAt12Seconds) {
  RecordedLog log;
  plan.unanswered_server = SocketAddress::parse("127.0.0.1:3478");
  start(true);
  advance(11500ms);
  EXPECT_NE(result.wait_for(20ms), std::future_status::ready);
  ASSERT_TRUE(advance_until(
      [&] { return result.wait_for(0s) == std::future_status::ready; }, 2s));
  auto outcome = finish();
  ASSERT_TRUE(std::holds_alternative<NegotiationReason>(outcome));
  EXPECT_EQ(std::get<NegotiationReason>(outcome).text, "pc udp blocked");
  EXPECT_EQ(log.with_message("not connected: the server answers no program on this PC over UDP: "
                             "the PC's firewall or its network blocks UDP, and no relay over TCP "
                             "or TLS was had")
                .size(),
            1u);
}

}  // namespace
}  // namespace kestrovan::session
