// The connect loop and the live connection against the hub double over real TLS (and plain
// WebSocket), on the manual clock.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/testing/recorded_log_test_support.h"
#include "hub/testing/hub_test_fixture.h"
#include "state/managed_file.h"

namespace kestrovan::hub {
namespace {

using namespace std::chrono_literals;

// How long a wait for the hub double's next connection or message may take on a loaded machine.
constexpr std::chrono::milliseconds kWait{30'000};

using testing::LoopRunner;
using testing::RecordingOwners;
using testing::RecordingStatus;
namespace fs = std::filesystem;

const protocol::Uuid kStreamerId =
    protocol::Uuid::parse("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b").value();
// A blank and an ampersand, to see the form encoding in the address.
constexpr char kToken[] = "tok en&1";

std::string type_of(const std::optional<std::string>& text) {
  if (!text)
    return "<none>";
  const auto json = nlohmann::json::parse(*text, nullptr, false);
  return json.is_object() && json.contains("type") ? json["type"].get<std::string>() : "<bad>";
}

// The next message the streamer sent that is not the streamable-apps list (sent at every start).
std::optional<std::string> next_message(HubDouble::Peer& peer) {
  for (;;) {
    auto text = peer.next_text(kWait);
    if (type_of(text) != "apps")
      return text;
  }
}

// The loop logs an outcome before it shows it in the status, from its own thread: waits (in real
// time, up to a limit only a stuck loop reaches) for the status to show `want`.
template <class Get, class T>
bool shows(Get get, const T& want, std::chrono::milliseconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!(get() == want)) {
    if (std::chrono::steady_clock::now() >= until)
      return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class HubLinkTest : public ::testing::Test {
 protected:
  HubLinkTest() {
    (void)testing::certificates();
    goodbye_reset_for_testing();
    shared_->owners = owners_;
    shared_->status = status_;
    shared_->clock = &machine_.clock();
    shared_->managed_json = machine_.root() / "managed.json";
  }
  ~HubLinkTest() override {
    runner_.reset();
    goodbye_reset_for_testing();
  }

  void start(HubDouble& hub) {
    config_ = {hub.base_url(), kStreamerId, kToken, "desk"};
    state::save_streamer_config(config_, config_path_);
    runner_ = std::make_unique<LoopRunner>(config_, config_path_, shared_);
  }
  // Moves the manual clock in small steps, so that every wait sees the time pass in order.
  void advance(std::chrono::milliseconds total, std::chrono::milliseconds step = 500ms) {
    for (auto done = 0ms; done < total; done += step) {
      machine_.clock().advance(std::min(step, total - done));
      std::this_thread::sleep_for(2ms);
    }
  }
  // Advances until `pred` holds, by at most `limit` of manual time; then gives the link up to 10 s
  // of real time to catch up with the clock (a loaded machine runs it late). The link reads the
  // clock for a wait when its thread gets there, which may be some steps into the advance: so the
  // clock moves on, slowly, by up to `limit` more while the link catches up.
  template <class P>
  bool advance_until(P pred,
                     std::chrono::milliseconds limit,
                     std::chrono::milliseconds step = 250ms) {
    for (auto done = 0ms; done < limit; done += step) {
      if (pred())
        return true;
      machine_.clock().advance(std::min(step, limit - done));
      std::this_thread::sleep_for(3ms);
    }
    const auto until = std::chrono::steady_clock::now() + 10s;
    auto late = 0ms;
    while (std::chrono::steady_clock::now() < until) {
      if (pred())
        return true;
      std::this_thread::sleep_for(50ms);
      if (late < limit) {
        machine_.clock().advance(std::min(step, limit - late));
        late += step;
      }
    }
    return pred();
  }
  // Moves the clock until the loop starts its next attempt (within `limit` of manual time), then
  // waits in real time for that connection.
  std::shared_ptr<HubDouble::Peer> reconnect(HubDouble& hub,
                                             std::chrono::milliseconds limit,
                                             std::chrono::milliseconds step = 250ms) {
    const auto attempts = [&] {
      const auto lines = logs_.texts();
      return std::count_if(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.starts_with("connecting to "); });
    };
    const auto before = attempts();
    if (!advance_until([&] { return attempts() > before; }, limit, step))
      return nullptr;
    return hub.next_peer(kWait);
  }
  std::shared_ptr<HubDouble::Peer> connected(HubDouble& hub) {
    auto peer = hub.next_peer(kWait);
    EXPECT_TRUE(peer);
    if (peer) {
      EXPECT_EQ(type_of(peer->next_text(kWait)), "about");
    }
    return peer;
  }

  RecordedLog logs_;
  platform::sim::TestMachine machine_{{.manual_clock = true}};
  std::shared_ptr<RecordingOwners> owners_ = std::make_shared<RecordingOwners>();
  std::shared_ptr<RecordingStatus> status_ = std::make_shared<RecordingStatus>();
  std::shared_ptr<HubShared> shared_ = std::make_shared<HubShared>();
  fs::path config_path_ = machine_.root() / "streamer.json";
  state::StreamerConfig config_;
  std::unique_ptr<LoopRunner> runner_;
};

TEST_F(HubLinkTest, ConnectsSendsAboutFirstAndRotatesTheToken) {
  HubDouble hub({.cert = testing::certificates().good});
  start(hub);
  auto peer = hub.next_peer(kWait);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->target(), "/ws?token=tok+en%261");
  const auto about = nlohmann::json::parse(peer->next_text(kWait).value_or("{}"));
  EXPECT_EQ(about["type"], "about");
  EXPECT_EQ(about["version"], "0.5.11");
  EXPECT_EQ(about["rotates_token"], true);
  EXPECT_TRUE(logs_.contains("connected as desk (6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b)", 30s));
  EXPECT_TRUE(shows([&] { return status_->last_label(); }, std::string("Ready")))
      << status_->last_label();

  peer->send_text(R"({"type":"new_token","token":"fresh-token"})");
  EXPECT_EQ(type_of(next_message(*peer)), "token_saved");
  EXPECT_EQ(state::load_streamer_config(config_path_).token, "fresh-token");

  // Refused tokens leave the saved one in place and are not confirmed.
  peer->send_text(R"({"type":"new_token","token":")" + std::string(513, 'x') + R"("})");
  peer->send_text(R"({"type":"new_token","token":"tab\there"})");
  EXPECT_TRUE(logs_.contains(
      "could not keep the server's new token (the old one stays): the server's new token "
      "is not one",
      30s));
  peer->send_text(R"({"type":"error","message":"marker"})");
  EXPECT_TRUE(logs_.contains("server error: marker", 30s));
  EXPECT_EQ(state::load_streamer_config(config_path_).token, "fresh-token");

  // The next connection carries the new token.
  peer->close(1000, "bye");
  EXPECT_TRUE(logs_.contains("server closed the connection", 30s));
  std::shared_ptr<HubDouble::Peer> second;
  ASSERT_TRUE(second = reconnect(hub, 11000ms));
  EXPECT_EQ(second->target(), "/ws?token=fresh-token");

  for (const auto& line : logs_.texts()) {
    EXPECT_EQ(line.find("tok en"), std::string::npos) << line;
    EXPECT_EQ(line.find("fresh-token"), std::string::npos) << line;
  }
}

TEST_F(HubLinkTest, SilenceEndsTheConnectionAndPingsKeepItAlive) {
  HubDouble hub({.cert = testing::certificates().good});
  start(hub);
  auto peer = connected(hub);
  ASSERT_TRUE(peer);
  advance(60s);
  peer->send_ping();
  std::this_thread::sleep_for(100ms);
  advance(30s);  // 90 s since the start, 30 s since the ping
  EXPECT_FALSE(peer->wait_ended(100ms));
  advance(46s);  // 76 s since the ping
  EXPECT_TRUE(peer->wait_ended(kWait));
  EXPECT_TRUE(logs_.contains(
      "connection lost: nothing from the server for 75s; the connection is gone", 30s));
  EXPECT_TRUE(shows([&] { return status_->last_label(); },
                    std::string("Lost the server — connecting again")))
      << status_->last_label();
  // The first wait after a live connection is 1 to 10 s.
  std::shared_ptr<HubDouble::Peer> again;
  ASSERT_TRUE(again = reconnect(hub, 10500ms));
}

TEST_F(HubLinkTest, AnUnansweredUpgradeBacksOffWithJitter) {
  HubDouble hub({.cert = testing::certificates().good});
  hub.script_answers({{.stall = true}, {.stall = true}, {.stall = true}});
  start(hub);
  // Attempt n waits backoff*[0.5, 1.5) after its 15 s limit: 1 s, then 2 s, then 4 s.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_TRUE(hub.wait_requests(attempt));
    advance(14750ms, 250ms);
    const auto warned = [&] {
      const auto lines = logs_.texts();
      return std::count(lines.begin(), lines.end(),
                        "cannot connect: no answer from the server in 15s") >= attempt;
    };
    ASSERT_TRUE(advance_until(warned, 1000ms, 50ms));
    // The next attempt shows in its "connecting to" line (its handshake takes real time).
    const auto attempts = [&] {
      const auto lines = logs_.texts();
      return std::count_if(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.starts_with("connecting to "); });
    };
    const auto backoff = std::chrono::milliseconds(1000 << (attempt - 1));
    advance(backoff / 2 - 250ms, 250ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(attempts(), attempt) << attempt;
    ASSERT_TRUE(advance_until([&] { return attempts() > attempt; }, backoff + 500ms)) << attempt;
    ASSERT_TRUE(hub.wait_requests(attempt + 1));
  }
  EXPECT_TRUE(connected(hub));
}

TEST_F(HubLinkTest, TooManyRequestsShowsTheBlockAndTriesAgain) {
  HubDouble hub({.cert = testing::certificates().good});
  hub.script_answers(
      {{.status = 429, .body = R"({"code":"blocked","reason":" abuse ","retry_after_secs":61})"},
       {.status = 429, .body = "not json"}});
  start(hub);
  EXPECT_TRUE(logs_.contains(
      "cannot connect: this network address is blocked for now: abuse It lifts by itself "
      "in about 2 "
      "minutes. To have it lifted sooner, contact the operator of this service.",
      30s));
  EXPECT_TRUE(shows([&] { return status_->link_state(); }, std::optional<bool>(false)));
  ASSERT_TRUE(advance_until([&] { return hub.requests() >= 2; }, 2000ms));
  EXPECT_TRUE(logs_.contains("cannot connect: the server is refusing too many requests", 30s));
  ASSERT_TRUE(advance_until([&] { return hub.requests() >= 3; }, 4000ms));
  EXPECT_TRUE(connected(hub));
}

TEST_F(HubLinkTest, RefusedTokenEndsTheRunWithoutATray) {
  HubDouble hub({.cert = testing::certificates().good});
  hub.script_answers({{.status = 401, .body = R"({"error":"unknown streamer"})"}});
  start(hub);
  std::string error;
  ASSERT_TRUE(runner_->wait_done(30000ms, &error));
  EXPECT_EQ(error, "the server rejected this streamer's token (unknown streamer)");
  EXPECT_EQ(status_->refusal(), LinkRefusal::Refused);
}

TEST_F(HubLinkTest, RefusedTokenWithATrayStaysIdle) {
  status_->listener = true;
  HubDouble hub({.cert = testing::certificates().good});
  hub.script_answers({{.status = 401}});
  start(hub);
  EXPECT_TRUE(logs_.contains("the server rejected this streamer's token; enroll again", 30s));
  advance(3600s, 60s);
  EXPECT_EQ(hub.requests(), 1);
  EXPECT_FALSE(runner_->wait_done(10ms));
  EXPECT_EQ(status_->last_label(),
            "The server refused this PC — use 'Pair again with a new code…' in the tray");
}

TEST_F(HubLinkTest, CertificateProblemsAreRefusedByClass) {
  const auto& certs = testing::certificates();
  struct Case {
    const CertAndKey* cert;
    std::string label;
    std::string explanation;
  } cases[] = {
      {&certs.other_name, "Server certificate is for another name — see the log",
       "the server's certificate is for another name"},
      {&certs.expired, "Server certificate expired — check the date and time",
       "the server's certificate has expired or is not valid yet"},
      {&certs.self_signed, "Server certificate not trusted — see the log",
       "the server's certificate is not trusted on this PC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HubDouble hub({.cert = *c.cert});
    start(hub);
    EXPECT_TRUE(logs_.contains("cannot connect: " + c.explanation, 30s));
    EXPECT_TRUE(logs_.contains("certificate verify failed"));
    EXPECT_TRUE(shows([&] { return status_->last_label(); }, c.label)) << status_->last_label();
    EXPECT_TRUE(shows([&] { return status_->refusal(); },
                      std::optional<LinkRefusal>(LinkRefusal::CertificateProblem)));
    EXPECT_FALSE(hub.next_peer(20ms));
    // The next attempt starts with the same label.
    ASSERT_TRUE(advance_until([&] { return status_->label_count() >= 3; }, 2000ms));
    runner_.reset();
    status_->clear_labels();
  }
}

TEST_F(HubLinkTest, QuitSaysGoodbyeAndEndsTheLoop) {
  HubDouble hub({.cert = testing::certificates().good});
  start(hub);
  auto peer = connected(hub);
  ASSERT_TRUE(peer);
  EXPECT_TRUE(logs_.contains("connected as", 30s));
  EXPECT_TRUE(goodbye_begin("quit"));
  const auto close = peer->wait_close(kWait);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->code, 1000);
  EXPECT_EQ(close->reason, "quit");
  // The loop waits its back-off (0.5 to 1.5 s here) before it sees the reason and ends.
  ASSERT_TRUE(advance_until([&] { return runner_->wait_done(1ms); }, 1600ms, 100ms));
  std::string error = "none";
  EXPECT_TRUE(runner_->wait_done(0ms, &error));
  EXPECT_EQ(error, "none");
  EXPECT_TRUE(goodbye_wait(1s));
  EXPECT_TRUE(logs_.contains("left the server"));
}

TEST_F(HubLinkTest, SleepHoldsOffUntilTheResume) {
  HubDouble hub({.cert = testing::certificates().good});
  start(hub);
  auto peer = connected(hub);
  ASSERT_TRUE(peer);
  EXPECT_TRUE(logs_.contains("connected as", 30s));
  EXPECT_TRUE(goodbye_begin("sleep"));
  ASSERT_TRUE(peer->wait_close(kWait));
  EXPECT_EQ(peer->wait_close(kWait)->reason, "sleep");
  advance(20s, 250ms);
  EXPECT_FALSE(hub.next_peer(20ms));
  goodbye_resumed();
  EXPECT_TRUE(connected(hub));
  EXPECT_FALSE(goodbye_reason());
}

TEST_F(HubLinkTest, ACancelledShutdownConnectsAgainAfterAMinute) {
  HubDouble hub({.cert = testing::certificates().good});
  start(hub);
  auto peer = connected(hub);
  ASSERT_TRUE(peer);
  EXPECT_TRUE(logs_.contains("connected as", 30s));
  EXPECT_TRUE(goodbye_begin("shutdown"));
  const auto close = peer->wait_close(kWait);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->reason, "shutdown");
  advance(55s, 250ms);
  EXPECT_FALSE(hub.next_peer(20ms));
  std::shared_ptr<HubDouble::Peer> again;
  ASSERT_TRUE(again = reconnect(hub, 8000ms));
  EXPECT_TRUE(logs_.contains(
      "still running 60s after saying goodbye: the session went on, connecting again "
      "why=shutdown"));
}

TEST_F(HubLinkTest, BadMessagesDoNotBringTheLinkDown) {
  HubDouble hub({.cert = testing::certificates().good});
  start(hub);
  auto peer = connected(hub);
  ASSERT_TRUE(peer);
  peer->send_text("not json at all");
  peer->send_text(R"({"type":"no_such_kind"})");
  peer->send_text(R"({"type":"session_ended"})");
  peer->send_text(R"({"type":"error","message":"still here"})");
  EXPECT_TRUE(logs_.contains("server error: still here", 30s));
  const auto lines = logs_.texts();
  EXPECT_GE(std::count_if(
                lines.begin(), lines.end(),
                [](const std::string& l) { return l.find("unrecognized server message: ") == 0; }),
            3);
  // A message past the size limit ends this connection; the loop connects again.
  peer->send_text(std::string(9 * 1024 * 1024, 'x'));
  EXPECT_TRUE(peer->wait_ended(kWait));
  EXPECT_TRUE(logs_.contains("connection lost: ", 30s));
  std::shared_ptr<HubDouble::Peer> again;
  ASSERT_TRUE(again = reconnect(hub, 10500ms));
}

TEST_F(HubLinkTest, SuspensionClosesAfterTheSettingsAreKept) {
  ::setenv("KESTROVAN_TEST_SUSPENDED_RETRY_SECS", "120", 1);
  HubDouble hub({.cert = testing::certificates().good});
  start(hub);
  auto peer = connected(hub);
  ASSERT_TRUE(peer);
  peer->send_text(
      R"({"type":"managed","config":{"apps":[],"policy":{},"owner":"kim","suspended":true}})");
  const auto close = peer->wait_close(kWait);
  ASSERT_TRUE(close) << logs_.all();
  EXPECT_EQ(close->reason, "suspended") << logs_.all();
  EXPECT_TRUE(fs::exists(shared_->managed_json));
  EXPECT_EQ(status_->account_owner(), "kim");
  EXPECT_TRUE(logs_.contains("this PC's account is suspended owner=kim", 30s));
  // One wait for the line, then its figure: waiting for "1" first would wait out the limit
  // whenever the draw was 2.
  EXPECT_TRUE(logs_.contains("this PC's account is suspended: looking again in ", 30s));
  EXPECT_TRUE(logs_.contains("this PC's account is suspended: looking again in 1 minutes") ||
              logs_.contains("this PC's account is suspended: looking again in 2 minutes"));
  EXPECT_TRUE(shows([&] { return status_->last_label(); }, std::string("Account suspended")))
      << status_->last_label();
  // 60 to 180 s later it looks again.
  advance(59s, 1s);
  EXPECT_FALSE(hub.next_peer(20ms));
  std::shared_ptr<HubDouble::Peer> again;
  ASSERT_TRUE(again = reconnect(hub, 122000ms, 1000ms));
  ::unsetenv("KESTROVAN_TEST_SUSPENDED_RETRY_SECS");
}

TEST_F(HubLinkTest, APinChangeFlushesClosesAndReconnectsAtOnce) {
  HubDouble hub({.cert = testing::certificates().good});
  start(hub);
  auto peer = connected(hub);
  ASSERT_TRUE(peer);
  EXPECT_EQ(type_of(peer->next_text(kWait)), "apps");
  shared_->report_pin_failure({.count = 2, .locked_until = 99});
  const auto failed = nlohmann::json::parse(next_message(*peer).value_or("{}"));
  EXPECT_EQ(failed["type"], "pin_failed");
  EXPECT_EQ(failed["count"], 2);
  shared_->pin_info.set(protocol::PinInfo{.v = 1, .salt = "c2FsdA==", .kdf = "argon2id"});
  const auto close = peer->wait_close(kWait);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->reason, "pin changed");
  // No wait: the next connection comes without moving the clock, with the PIN in its about.
  auto next = hub.next_peer(kWait);
  ASSERT_TRUE(next);
  const auto about = nlohmann::json::parse(next->next_text(kWait).value_or("{}"));
  EXPECT_EQ(about["pin"]["kdf"], "argon2id");
  EXPECT_TRUE(logs_.contains("connecting again, to tell the server of the new PIN"));
}

TEST_F(HubLinkTest, StatisticsWaitForTheHubsWord) {
  HubDouble hub({.cert = testing::certificates().good});
  start(hub);
  auto peer = connected(hub);
  ASSERT_TRUE(peer);
  const auto add_stats = [&](uint64_t secs) {
    {
      std::lock_guard lock(owners_->mutex_);
      owners_->stats.push_back({.duration_secs = secs});
    }
    shared_->stats_changed.notify_all();
  };
  // Before any managed settings the record stays in the store.
  add_stats(11);
  peer->send_text(R"({"type":"error","message":"sync"})");
  EXPECT_TRUE(logs_.contains("server error: sync", 30s));
  peer->send_text(R"({"type":"managed","config":{"apps":[],"policy":{},"session_stats":true}})");
  const auto sent = nlohmann::json::parse(next_message(*peer).value_or("{}"));
  EXPECT_EQ(sent["type"], "session_stats");
  EXPECT_EQ(sent["stats"]["duration_secs"], 11);
  // Once the hub says no, new records are dropped.
  peer->send_text(R"({"type":"managed","config":{"apps":[],"policy":{},"session_stats":false}})");
  peer->send_text(R"({"type":"error","message":"sync 2"})");
  EXPECT_TRUE(logs_.contains("server error: sync 2", 30s));
  add_stats(12);
  EXPECT_TRUE(logs_.contains("the server does not take session statistics dropped=1", 30s));
}

// The sessions' store wired to the link as the run mode wires it: each case is a walk of records
// queued, managed settings, a reconnect, and what the hub must have received by then. Every walk
// starts on a fresh connection and ends with a marker record sent under session_stats:true, which
// shows that nothing else came.
TEST_F(HubLinkTest, SessionStatisticsReachTheHubOnceItSaysItTakesThem) {
  enum class Do { Queue, Managed, Reconnect, ExpectSent, ExpectDropped };
  struct Step {
    Do what;
    uint64_t n = 0;                // records to queue (a reconnect: while the link is down), or
                                   // the count dropped
    bool takes = false;            // managed: session_stats
    std::vector<uint64_t> sent{};  // expect sent: the records' durations, in order
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  std::vector<uint64_t> newest_hundred;
  for (uint64_t i = 2; i <= 101; ++i)
    newest_hundred.push_back(i);
  const std::vector<Case> cases = {
      {"managed before the session",
       {{Do::Managed, 0, true},
        {Do::Queue, 1},
        {Do::ExpectSent, 0, false, {1}},
        {Do::Queue, 1},
        {Do::ExpectSent, 0, false, {2}}}},
      {"managed after the session",
       {{Do::Queue, 2}, {Do::Managed, 0, true}, {Do::ExpectSent, 0, false, {1, 2}}}},
      {"session_stats false",
       {{Do::Queue, 1},
        {Do::Managed, 0, false},
        {Do::ExpectDropped, 1},
        {Do::Queue, 2},
        {Do::ExpectDropped, 2}}},
      {"101 records",
       {{Do::Queue, 101}, {Do::Managed, 0, true}, {Do::ExpectSent, 0, false, newest_hundred}}},
      {"a reconnect between",
       {{Do::Queue, 1},
        {Do::Reconnect, 1},
        {Do::Queue, 1},
        {Do::Managed, 0, true},
        {Do::ExpectSent, 0, false, {1, 2, 3}}}},
      {"a yes holds for its connection only",
       {{Do::Managed, 0, true},
        {Do::Queue, 1},
        {Do::ExpectSent, 0, false, {1}},
        {Do::Reconnect, 1},
        {Do::Queue, 1},
        {Do::Managed, 0, true},
        {Do::ExpectSent, 0, false, {2, 3}}}},
  };
  owners_->store.set_wakeup(stats_wakeup_for(shared_));
  HubDouble hub({.cert = testing::certificates().good});
  start(hub);
  auto peer = connected(hub);
  ASSERT_TRUE(peer);
  constexpr uint64_t kMarker = 999;
  int syncs = 0;
  const auto lines_from = [&](size_t from) {
    auto lines = logs_.texts();
    lines.erase(lines.begin(),
                lines.begin() + static_cast<ptrdiff_t>(std::min(from, lines.size())));
    return lines;
  };
  // The link's ends since `from`: the hub's close, or a loss when the close met a send.
  const auto ends_from = [&](size_t from) {
    const auto lines = lines_from(from);
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l == "server closed the connection" || l.starts_with("connection lost: ");
    }));
  };
  // The records dropped since `from`, summed: one wake-up may drop them one by one.
  const auto dropped_from = [&](size_t from) {
    constexpr std::string_view kDropped = "the server does not take session statistics dropped=";
    uint64_t dropped = 0;
    for (const auto& line : lines_from(from)) {
      if (line.starts_with(kDropped))
        dropped += std::stoull(line.substr(kDropped.size()));
    }
    return dropped;
  };
  // The managed settings, then a message whose log line shows the link has handled them.
  const auto managed = [&](bool takes) {
    peer->send_text(fmt::format(
        R"({{"type":"managed","config":{{"apps":[],"policy":{{}},"session_stats":{}}}}})", takes));
    const std::string sync = fmt::format("stats sync {}", ++syncs);
    peer->send_text(R"({"type":"error","message":")" + sync + R"("})");
    EXPECT_TRUE(logs_.contains("server error: " + sync, 30s));
  };
  const auto next_sent = [&]() -> std::optional<uint64_t> {
    for (;;) {
      auto text = peer->next_text(kWait);
      if (!text)
        return std::nullopt;
      const auto json = nlohmann::json::parse(*text, nullptr, false);
      if (json.is_object() && json.value("type", "") == "session_stats")
        return json["stats"].value("duration_secs", uint64_t{0});
    }
  };
  const auto queue = [&](uint64_t& next, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i)
      queue_session_stats(owners_->store, {.duration_secs = next++});
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer->close(1000, "next case");
    ASSERT_TRUE(peer = reconnect(hub, 11000ms));
    EXPECT_EQ(type_of(peer->next_text(kWait)), "about");
    const size_t log_from = logs_.texts().size();
    size_t drops_from = log_from;
    uint64_t next = 1;
    for (const Step& step : c.steps) {
      switch (step.what) {
        case Do::Queue:
          queue(next, step.n);
          break;
        case Do::Managed:
          managed(step.takes);
          break;
        case Do::Reconnect: {
          const size_t ended = ends_from(log_from);
          peer->close(1000, "between");
          ASSERT_TRUE(eventually([&] { return ends_from(log_from) > ended; })) << logs_.all();
          queue(next, step.n);
          ASSERT_TRUE(peer = reconnect(hub, 11000ms));
          EXPECT_EQ(type_of(peer->next_text(kWait)), "about");
          break;
        }
        case Do::ExpectSent:
          for (const uint64_t want : step.sent)
            ASSERT_EQ(next_sent(), want);
          break;
        case Do::ExpectDropped:
          ASSERT_TRUE(eventually([&] { return dropped_from(drops_from) == step.n; }))
              << logs_.all();
          drops_from = logs_.texts().size();
          break;
      }
    }
    managed(true);
    queue_session_stats(owners_->store, {.duration_secs = kMarker});
    EXPECT_EQ(next_sent(), kMarker);
  }
}

TEST_F(HubLinkTest, PlainWebSocketWhenTheServerSaysHttp) {
  HubDouble hub({});
  start(hub);
  EXPECT_TRUE(connected(hub));
}

}  // namespace
}  // namespace kestrovan::hub
