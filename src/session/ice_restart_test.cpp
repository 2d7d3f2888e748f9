// The restart tracker on the manual clock: when a series starts, when its offer goes out again,
// when it gives up, and how the viewer's asks, failed answers and failed states move it; then
// the offers it makes on a scripted connection.
#include "session/ice_restart.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/testing/recorded_log_test_support.h"
#include "session/testing/scripted_peer_test_support.h"

namespace kestrovan::session {
namespace {

namespace asio = boost::asio;
namespace sp = protocol::signal_payload;
using namespace std::chrono_literals;

bool has(const RecordedLog& log, std::string_view message) {
  return !log.with_message(message).empty();
}
std::string field_of(const RecordedLog& log, std::string_view message, std::string_view name) {
  auto lines = log.with_message(message);
  return lines.empty() ? "<no line>" : lines.front().field(name);
}

std::string describe(const RestartStep& step) {
  if (auto* s = std::get_if<restart_step::Start>(&step))
    return "start " + std::to_string(s->generation) + " " + s->reason.display();
  if (auto* r = std::get_if<restart_step::Resend>(&step))
    return "resend " + std::to_string(r->generation);
  if (auto* g = std::get_if<restart_step::GiveUp>(&step))
    return "give up " +
           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(g->elapsed).count());
  return "";
}

struct Event {
  int64_t at_ms;
  enum Kind { Disconnected, Connected, Ask, Answered, Failed } kind;
  std::string text;
};

struct Case {
  const char* name;
  std::vector<Event> events;
  int64_t until_ms;
  std::vector<std::string> expected;  // "<ms>: <step>"
};

// Runs the tracker on the manual clock: the events at their instants, then the 250 ms tick
// whenever the loop would look at it; every step that is not Nothing is written down.
std::vector<std::string> run_case(const Case& c) {
  platform::ManualClock clock;
  const auto t0 = clock.steady_now();
  IceRestartTracker tracker;
  tracker.enabled = true;
  RestartOffers offers;
  protocol::Uuid sid;
  std::vector<std::string> out;
  auto note = [&](int64_t ms, const RestartStep& step) {
    if (!std::holds_alternative<restart_step::Nothing>(step))
      out.push_back(std::to_string(ms) + ": " + describe(step));
  };
  auto at = [&](int64_t ms) {
    clock.advance(ms * 1ms - (clock.steady_now() - t0));
    return clock.steady_now();
  };
  for (int64_t ms = 0; ms <= c.until_ms; ms += 250) {
    for (const auto& e : c.events) {
      if (e.at_ms > ms || e.at_ms <= ms - 250)
        continue;
      const auto now = at(e.at_ms);
      switch (e.kind) {
        case Event::Disconnected:
          restart_disconnected(tracker, now);
          break;
        case Event::Connected:
          restart_connected(tracker, offers, now, sid);
          break;
        case Event::Ask:
          note(e.at_ms, restart_viewer_asked(tracker, e.text, now));
          break;
        case Event::Answered:
          tracker.answered = true;
          break;
        case Event::Failed:
          note(e.at_ms, restart_ice_failed(tracker, now));
          break;
      }
    }
    if (tracker.wants_tick()) {
      auto step = restart_tick(tracker, at(ms));
      note(ms, step);
      if (std::holds_alternative<restart_step::GiveUp>(step))
        break;
    }
  }
  return out;
}

TEST(IceRestartTrackerTest, FollowsItsTimeTable) {
  const std::vector<Case> cases = {
      {"back within 1.2 s", {{0, Event::Disconnected, ""}, {1200, Event::Connected, ""}},
       5000, {}},
      {"no answer: resends at 4 s, 8 s, then every 10 s; gives up at 40 s",
       {{0, Event::Disconnected, ""}},
       60000,
       {"1500: start 1 the connection is disconnected", "5500: resend 1", "13500: resend 1",
        "23500: resend 1", "33500: resend 1", "41500: give up 40000"}},
      {"an ask 30 s into the series moves the deadline to 50 s",
       {{0, Event::Disconnected, ""}, {31500, Event::Ask, "moved"}},
       90000,
       {"1500: start 1 the connection is disconnected", "5500: resend 1", "13500: resend 1",
        "23500: resend 1", "31500: start 2 the viewer asked: moved", "35500: resend 2",
        "43500: resend 2", "51500: give up 50000"}},
      {"an ask at 80 s moves it to 90 s, not 100 s",
       {{0, Event::Disconnected, ""},
        {31500, Event::Ask, ""},
        {49500, Event::Ask, ""},
        {67500, Event::Ask, ""},
        {81500, Event::Ask, ""}},
       120000,
       {"1500: start 1 the connection is disconnected", "5500: resend 1", "13500: resend 1",
        "23500: resend 1", "31500: start 2 the viewer asked", "35500: resend 2",
        "43500: resend 2", "49500: start 3 the viewer asked", "53500: resend 3",
        "61500: resend 3", "67500: start 4 the viewer asked", "71500: resend 4",
        "79500: resend 4", "81500: start 5 the viewer asked", "85500: resend 5",
        "91500: give up 90000"}},
      {"two asks 0.5 s apart: the second is ignored",
       {{10000, Event::Ask, ""}, {10500, Event::Ask, ""}, {14000, Event::Connected, ""}},
       15000,
       {"10000: start 1 the viewer asked"}},
      {"an ask 0.5 s after a restart of another reason starts a new one",
       {{0, Event::Disconnected, ""}, {2000, Event::Ask, ""}, {3000, Event::Connected, ""}},
       4000,
       {"1500: start 1 the connection is disconnected", "2000: start 2 the viewer asked"}},
      {"an answer that did not connect: a new generation after the wait",
       {{0, Event::Disconnected, ""}, {2000, Event::Answered, ""}},
       6000,
       {"1500: start 1 the connection is disconnected",
        "5500: start 2 the last restart did not connect"}},
      {"failed state 10 s into a series: a new generation",
       {{0, Event::Disconnected, ""}, {11500, Event::Failed, ""}},
       12000,
       {"1500: start 1 the connection is disconnected", "5500: resend 1",
        "11500: start 2 ICE failed while restarting"}},
      {"failed state outside a series or after the deadline: nothing",
       {{0, Event::Failed, ""}},
       1000,
       {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run_case(c), c.expected) << c.name;
}

TEST(IceRestartTrackerTest, DisabledOrPastTheDeadlineTakesNoStep) {
  const auto t0 = platform::SteadyTime{} + 1000s;
  IceRestartTracker off;
  restart_disconnected(off, t0);
  EXPECT_FALSE(off.wants_tick());
  EXPECT_EQ(describe(restart_tick(off, t0 + 5s)), "");
  EXPECT_EQ(describe(restart_viewer_asked(off, "x", t0)), "");
  EXPECT_EQ(describe(restart_for_tcp_relay(off, t0)), "");

  IceRestartTracker on;
  on.enabled = true;
  restart_disconnected(on, t0);
  EXPECT_EQ(describe(restart_tick(on, t0 + 1500ms)), "start 1 the connection is disconnected");
  EXPECT_EQ(describe(restart_ice_failed(on, t0 + 1500ms + 40s)), "");
  // An ask at the deadline is not taken and does not move it.
  EXPECT_EQ(describe(restart_viewer_asked(on, "", t0 + 1500ms + 40s)), "");
  EXPECT_FALSE(on.last_ask_at);
}

TEST(IceRestartTrackerTest, GenerationsRiseAcrossSeriesAndTheRelayRestartWaitsLong) {
  const auto t0 = platform::SteadyTime{} + 1000s;
  IceRestartTracker tracker;
  tracker.enabled = true;
  RestartOffers offers;
  protocol::Uuid sid;
  EXPECT_EQ(describe(restart_for_tcp_relay(tracker, t0)),
            "start 1 the server does not answer this PC over UDP: through the relay over TCP");
  EXPECT_EQ(tracker.sends, 2u);
  // The next wait is 10 s: nothing at 9.9 s.
  EXPECT_EQ(describe(restart_tick(tracker, t0 + 9900ms)), "");
  EXPECT_EQ(describe(restart_tick(tracker, t0 + 10s)), "resend 1");
  EXPECT_TRUE(restart_connected(tracker, offers, t0 + 11s, sid));
  EXPECT_FALSE(restart_connected(tracker, offers, t0 + 12s, sid));
  restart_disconnected(tracker, t0 + 20s);
  EXPECT_EQ(describe(restart_tick(tracker, t0 + 21500ms)),
            "start 2 the connection is disconnected");
}

TEST(IceRestartTrackerTest, ConnectedAgainLogsItsTimeAndForgetsTheSeries) {
  RecordedLog log;
  const auto t0 = platform::SteadyTime{} + 1000s;
  IceRestartTracker tracker;
  tracker.enabled = true;
  tracker.generation_counter = 2;
  restart_disconnected(tracker, t0 - 1500ms);
  (void)restart_tick(tracker, t0);  // generation 3, the series begins
  RestartOffers offers;
  offers.restart_offer = "sdp";
  offers.generation_candidates.push_back({});
  offers.restart_candidates.push_back({});
  protocol::Uuid sid;
  EXPECT_TRUE(restart_connected(tracker, offers, t0 + 7250ms, sid));
  EXPECT_EQ(field_of(log, "ICE restart: connected again after 7250 ms (generation 3)",
                     "generation"),
            "3");
  EXPECT_FALSE(offers.restart_offer);
  EXPECT_TRUE(offers.generation_candidates.empty());
  EXPECT_TRUE(offers.restart_candidates.empty());
  EXPECT_EQ(tracker.sends, 0u);
  EXPECT_FALSE(tracker.series_start);
}

TEST(IceRestartTrackerTest, TheEnvironmentSwitchIsOnlyOne) {
  const char* old = std::getenv("KESTROVAN_NO_ICE_RESTART");
  const std::optional<std::string> kept = old ? std::optional<std::string>(old) : std::nullopt;
  for (const auto& [value, off] : std::vector<std::pair<const char*, bool>>{
           {"1", true}, {"true", false}, {"yes", false}, {"0", false}, {"", false}}) {
    ::setenv("KESTROVAN_NO_ICE_RESTART", value, 1);
    EXPECT_EQ(no_ice_restart_env(), off) << value;
  }
  ::unsetenv("KESTROVAN_NO_ICE_RESTART");
  EXPECT_FALSE(no_ice_restart_env());
  if (kept)
    ::setenv("KESTROVAN_NO_ICE_RESTART", kept->c_str(), 1);
}

// A connection whose restart offers and answers do as the test says.
struct RestartPeer final : testing::QuietPeer {
  std::vector<std::string> offers{"offer-a", "offer-b"};
  size_t made = 0;
  bool refuse_offer = false;
  std::optional<AnswerFailure> answer_failure;
  std::vector<std::string> calls;

  asio::awaitable<Result<void, webrtc::WebrtcError>> add_remote_candidate(
      webrtc::RTCIceCandidateInit c) override {
    calls.push_back("add " + c.candidate);
    co_return Result<void, webrtc::WebrtcError>();
  }
  asio::awaitable<std::string> create_restart_offer() override {
    if (refuse_offer)
      throw Error("setting the local description").with_context("no");
    co_return offers.at(made++);
  }
  asio::awaitable<std::optional<AnswerFailure>> apply_restart_answer(std::string sdp) override {
    calls.push_back("apply " + sdp);
    co_return answer_failure;
  }
};

struct OfferFixture : ::testing::Test {
  RestartPeer peer;
  std::shared_ptr<hub::OutboxQueue> queue = std::make_shared<hub::OutboxQueue>();
  hub::OutboxSender outbox{queue};
  SessionBinding binding;
  RestartOffers offers;
  protocol::Uuid sid;

  RestartContext ctx() { return RestartContext{&peer, &outbox, sid, &binding, &offers}; }
  template <class T>
  T run(asio::awaitable<T> work) {
    asio::io_context io;
    auto done = asio::co_spawn(io, std::move(work), asio::use_future);
    io.run();
    return done.get();
  }
  std::vector<protocol::SignalPayload> sent() {
    std::vector<protocol::SignalPayload> out;
    for (auto& m : queue->take_all())
      out.push_back(std::get<protocol::to_server::Signal>(m).payload);
    return out;
  }
};

TEST_F(OfferFixture, StartSendsTheOfferAndResendRepeatsItWithTheCandidates) {
  RecordedLog log;
  auto outcome = run(ice_restart_offer(
      restart_step::Start{{RestartReason::Kind::Disconnected, {}}, 4}, ctx()));
  EXPECT_TRUE(std::holds_alternative<RestartGoOn>(outcome));
  EXPECT_TRUE(has(log, "ICE restart: sent offer (generation 4, reason: the connection is "
                           "disconnected)"));
  auto first = sent();
  ASSERT_EQ(first.size(), 1u);
  const auto& offer = std::get<sp::Offer>(first[0]);
  EXPECT_EQ(offer.sdp, "offer-a");
  EXPECT_TRUE(offer.ice_restart);
  EXPECT_EQ(offer.generation, 4u);

  offers.generation_candidates.push_back({"candidate:1 1 udp 1 10.0.0.1 5000 typ host", "0", 0});
  run(ice_restart_offer(restart_step::Resend{4}, ctx()));
  auto again = sent();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(std::get<sp::Offer>(again[0]).sdp, "offer-a");
  EXPECT_EQ(std::get<sp::Ice>(again[1]).candidate, "candidate:1 1 udp 1 10.0.0.1 5000 typ host");
  EXPECT_EQ(field_of(log, "ICE restart: sent the offer again (generation 4)", "candidates"), "1");
}

// An offer that cannot be made leaves no offer behind: a resend under the new generation must
// not carry the previous generation's SDP.
TEST_F(OfferFixture, AFailedOfferLeavesNothingToResend) {
  RecordedLog log;
  run(ice_restart_offer(restart_step::Start{{RestartReason::Kind::Disconnected, {}}, 1}, ctx()));
  (void)sent();
  peer.refuse_offer = true;
  auto outcome = run(ice_restart_offer(
      restart_step::Start{{RestartReason::Kind::LastDidNotConnect, {}}, 2}, ctx()));
  EXPECT_TRUE(std::holds_alternative<RestartGoOn>(outcome));
  EXPECT_TRUE(has(log, "ICE restart: could not make the offer: no: setting the local "
                           "description"));
  EXPECT_FALSE(offers.restart_offer);
  run(ice_restart_offer(restart_step::Resend{2}, ctx()));
  EXPECT_TRUE(sent().empty());
}

TEST_F(OfferFixture, GiveUpEndsTheSessionAsALostConnection) {
  RecordedLog log;
  auto outcome = run(ice_restart_offer(restart_step::GiveUp{40s, 3}, ctx()));
  ASSERT_TRUE(std::holds_alternative<RestartEnd>(outcome));
  EXPECT_EQ(std::get<RestartEnd>(outcome).reason, "connection lost");
  EXPECT_TRUE(
      has(log, "ICE restart: gave up after 40000 ms; ending the session as a lost connection"));
}

TEST_F(OfferFixture, AnswersAreTakenOnlyForTheOfferOutNow) {
  RecordedLog log;
  IceRestartTracker tracker;
  tracker.enabled = true;
  const auto now = platform::SteadyTime{} + 100s;
  auto start = tracker.start({RestartReason::Kind::Disconnected, {}}, now);
  tracker.generation_counter = 2;
  start = tracker.start({RestartReason::Kind::Disconnected, {}}, now);
  ASSERT_EQ(start.generation, 3u);
  run(ice_restart_offer(start, ctx()));
  offers.restart_candidates.push_back({"candidate:9 1 udp 1 10.0.0.9 9 typ host", "0", 0});

  sp::Answer old;
  old.sdp = "answer-2";
  old.generation = 2;
  run(restart_answer(tracker, ctx(), old));
  EXPECT_TRUE(has(log, "ignoring an answer to no offer out now"));
  EXPECT_FALSE(tracker.answered);
  EXPECT_TRUE(peer.calls.empty());

  // Refused: logged, the held candidates still go, and the answer counts as taken.
  peer.answer_failure = SessionPeer::AnswerFailure{false, "bad ufrag"};
  sp::Answer now_out;
  now_out.sdp = "answer-3";
  now_out.generation = 3;
  auto outcome = run(restart_answer(tracker, ctx(), now_out));
  EXPECT_TRUE(std::holds_alternative<RestartGoOn>(outcome));
  EXPECT_TRUE(tracker.answered);
  EXPECT_TRUE(has(log, "ICE restart: could not apply the answer: bad ufrag"));
  EXPECT_EQ(peer.calls, (std::vector<std::string>{
                            "apply answer-3", "add candidate:9 1 udp 1 10.0.0.9 9 typ host"}));
  EXPECT_TRUE(offers.restart_candidates.empty());

  // A second answer to the same offer is not taken again.
  run(restart_answer(tracker, ctx(), now_out));
  EXPECT_EQ(peer.calls.size(), 2u);
}

}  // namespace
}  // namespace kestrovan::session
