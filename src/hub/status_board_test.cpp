#include "hub/status_board.h"

#include <gtest/gtest.h>

#include "access/testing/audit_test_support.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::hub {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using access::testing::LogCapture;
using access::testing::slurp;

constexpr int64_t kStart = 1'700'000'000;  // the manual clock's system time at start

protocol::Uuid id(uint8_t n) {
  protocol::Uuid u;
  u.bytes[15] = n;
  return u;
}

class Board : public ::testing::Test {
 protected:
  Board() {
    board_.set_listener([this] {
      ++calls_;
      seen_label_ = board_.label();  // the listener may read the board: the mutex is free
    });
    board_.set_banner_hook(
        [this](const std::optional<std::string>& viewer) { banner_.push_back(viewer); });
  }
  platform::ManualClock& clock() { return machine_.clock(); }

  platform::sim::TestMachine machine_{{.manual_clock = true}};
  StatusBoard board_;
  int calls_ = 0;
  std::string seen_label_;
  std::vector<std::optional<std::string>> banner_;
};

TEST_F(Board, ListenerRunsAfterTheMutexAndOnlyOnChanges) {
  board_.set_listener([] { FAIL() << "a second listener must be dropped"; });
  board_.set_label("Connecting", std::nullopt);
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(seen_label_, "Connecting");

  board_.set_account(std::string("owner@example.com"), false);
  board_.set_account(std::string("owner@example.com"), false);  // same owner and flag
  EXPECT_EQ(calls_, 2);
  board_.set_account(std::nullopt, false);
  board_.set_account(std::nullopt, false);
  EXPECT_EQ(calls_, 3);

  board_.set_refused(ServerProblem::Refused);
  board_.set_refused(ServerProblem::Refused);
  EXPECT_EQ(calls_, 4);

  board_.set_path(3);
  board_.set_path(3);
  EXPECT_EQ(calls_, 5);

  board_.set_udp_blocked(false);  // unchanged
  EXPECT_EQ(calls_, 5);
  board_.set_udp_verdict({.verdict = ProbeVerdict::Unanswered, .firewall_rules = {"Block all"}});
  EXPECT_EQ(calls_, 6);
  EXPECT_TRUE(board_.link_flags().udp_blocked);
  board_.set_udp_blocked(false);  // clears the findings too
  EXPECT_EQ(calls_, 7);
  EXPECT_FALSE(board_.udp_verdict().has_value());
}

TEST_F(Board, LinkDownKeepsItsFirstInstantAndTurnsRedAfterAMinute) {
  board_.set_link_up(true);
  board_.set_path(1);
  const int before = calls_;
  board_.set_link_up(false);
  EXPECT_EQ(calls_, before + 1);
  EXPECT_FALSE(board_.link_flags().path.has_value());  // going down drops the path
  clock().advance(40s);
  board_.set_link_up(false);  // down again: no change, no path, no listener
  EXPECT_EQ(calls_, before + 1);
  EXPECT_EQ(board_.light(), StatusLight::Yellow);
  clock().advance(20s);
  EXPECT_EQ(board_.snapshot().down_for, std::chrono::nanoseconds(60s));
  EXPECT_EQ(board_.light(), StatusLight::Red);
  board_.set_link_up(true);
  EXPECT_EQ(board_.snapshot().down_for, std::nullopt);
  EXPECT_EQ(board_.light(), StatusLight::Green);
}

TEST_F(Board, LinkStateClearsServerProblems) {
  board_.set_refused(ServerProblem::Certificate);
  board_.set_link_up(false);
  EXPECT_EQ(board_.refused(), ServerProblem::None);
  board_.set_refused(ServerProblem::Refused);
  board_.set_link_up(false);
  EXPECT_EQ(board_.refused(), ServerProblem::Refused);  // a refusal outlives the outage
  board_.set_link_up(true);
  EXPECT_EQ(board_.refused(), ServerProblem::None);
}

TEST_F(Board, SnapshotStartsCountingWhenNeverConnected) {
  EXPECT_EQ(board_.snapshot().down_for, std::chrono::nanoseconds(0));
  clock().advance(61s);
  EXPECT_EQ(board_.light(), StatusLight::Red);
}

TEST_F(Board, SessionEntriesBelongToTheirSession) {
  board_.set_session(id(1), "phone of A");
  board_.set_session(id(2), "phone of B");  // a new session replaced the first
  board_.set_label("In session", std::string("phone of B"));
  board_.clear_session(id(1));
  EXPECT_EQ(board_.viewer(), "phone of B");
  board_.session_ended(id(1), core::UiLang::English);
  EXPECT_EQ(board_.label(), "In session");

  board_.clear_session(id(2));
  EXPECT_EQ(board_.viewer(), std::nullopt);
  board_.session_ended(id(2), core::UiLang::Korean);
  EXPECT_EQ(board_.label(), "대기 중");
  EXPECT_EQ(board_.session_detail(), std::nullopt);
  board_.session_ended(id(7), core::UiLang::English);  // nothing shown: any session may end
  EXPECT_EQ(board_.label(), "Ready");
  EXPECT_EQ(banner_,
            (std::vector<std::optional<std::string>>{"phone of A", "phone of B", std::nullopt}));
}

TEST_F(Board, PairingCodeKeepsDigitsAndCapsFarExpiries) {
  board_.show_pairing_code("123 456", kStart + 3'600, "Pair this PC", std::string("code 123 456"));
  auto status = board_.pairing_state();
  EXPECT_EQ(std::get<PairingCode>(status.pairing), (PairingCode{"123456", kStart + 600}));
  EXPECT_EQ(status.written_at, kStart);
  EXPECT_EQ(board_.label(), "Pair this PC");
  EXPECT_TRUE(board_.snapshot().showing_pairing_code);

  board_.show_pairing_code("654321", kStart + 660, "Pair", std::nullopt);
  EXPECT_EQ(std::get<PairingCode>(board_.pairing_state().pairing).expires_at, kStart + 660);
  board_.show_pairing_code("654321", kStart - 50, "Pair", std::nullopt);  // past: kept
  EXPECT_EQ(std::get<PairingCode>(board_.pairing_state().pairing).expires_at, kStart - 50);
}

TEST_F(Board, PairingNowFileIsWrittenOnlyAfterInit) {
  const fs::path file = machine_.root() / "pairing-now.json";
  board_.write_pairing_now(PairingPaired{"before init"});
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(std::get<PairingPaired>(board_.pairing_state().pairing).owner, "before init");

  board_.init(file);
  const int before = calls_;
  board_.write_pairing_now(PairingPaired{"Kim \"K\" Lee"});
  EXPECT_EQ(calls_, before);  // no listener
  EXPECT_EQ(slurp(file),
            "{\"state\":\"paired\",\"owner\":\"Kim \\\"K\\\" Lee\",\"written_at\":1700000000}");
  board_.write_pairing_now(PairingCode{"123456", -5});
  EXPECT_EQ(slurp(file),
            "{\"state\":\"code\",\"code\":\"123456\",\"expires_at\":-5,\"written_at\":1700000000}");
  EXPECT_FALSE(fs::exists(machine_.root() / "pairing-now.json.tmp"));
}

TEST_F(Board, PairingNowFailureIsLoggedAndTheStateKept) {
  LogCapture capture;
  board_.init(machine_.root() / "missing-folder" / "pairing-now.json");
  board_.write_pairing_now(PairingPaired{"owner"});
  EXPECT_EQ(std::get<PairingPaired>(board_.pairing_state().pairing).owner, "owner");
  ASSERT_EQ(capture.lines.size(), 1u);
  EXPECT_EQ(capture.lines[0].rfind(
                "WARN kestrovan_streamer::status setup's window will not show the pairing "
                "state: creating ",
                0),
            0u)
      << capture.lines[0];
}

TEST_F(Board, PairingPageViews) {
  struct Case {
    const char* name;
    PairingState pairing;
    PairingView view;
  };
  const Case cases[] = {
      {"nothing yet", std::monostate{}, PairingViewNothing{}},
      {"paired", PairingPaired{"owner"}, PairingPaired{"owner"}},
      {"unusable owner", PairingPaired{"bad\nowner"}, PairingViewNothing{}},
      {"code", PairingCode{"123456", kStart + 90}, PairingViewCode{"123456", 90}},
      {"just expired, still shown", PairingCode{"123456", kStart - 60},
       PairingViewCode{"123456", 0}},
      {"expired", PairingCode{"123456", kStart - 61}, PairingViewExpired{}},
      {"short code", PairingCode{"123", kStart + 90}, PairingViewNothing{}},
  };
  for (const Case& c : cases) {
    StatusBoard board;
    if (const auto* code = std::get_if<PairingCode>(&c.pairing))
      board.write_pairing_now(*code);
    if (const auto* paired = std::get_if<PairingPaired>(&c.pairing))
      board.write_pairing_now(*paired);
    EXPECT_EQ(board.pairing_page_input(std::nullopt).view, c.view) << c.name;
  }
  EXPECT_EQ(board_.pairing_page_input(std::string("https://hub.example/dashboard")).console_address,
            "https://hub.example");
  EXPECT_EQ(board_.pairing_page_input(std::string("https://hub.example/")).console_address,
            "https://hub.example/");
  EXPECT_EQ(board_.pairing_page_input(std::nullopt).console_address, std::nullopt);
}

TEST_F(Board, UnixSecondsAreZeroBefore1970) {
  EXPECT_EQ(now_unix_secs(), kStart);
  clock().set_system(platform::SystemTime(std::chrono::seconds(-100)));
  EXPECT_EQ(now_unix_secs(), 0);
}

}  // namespace
}  // namespace kestrovan::hub
