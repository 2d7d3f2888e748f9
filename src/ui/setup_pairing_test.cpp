#include "ui/setup_pairing.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/recorded_log_test_support.h"
#include "pin/testing/pin_state_test_support.h"

namespace kestrovan::ui {
namespace {

// A temporary folder for pairing-now.json with the platform's files and a manual clock at kStart.
class SetupPairingTest : public pin::testing::PinFolderTest {
 protected:
  SetupPairingContext context(int64_t since, int64_t fresh_from = kStart) {
    SetupPairingContext c;
    c.pairing_now = root_ / "pairing-now.json";
    c.since = since;
    c.fresh_from = fresh_from;
    c.report.server = "https://hub.example";
    c.report.started = true;
    return c;
  }
  void write(state::Now now, int64_t written_at = kStart) {
    state::write_pairing_now_file(root_ / "pairing-now.json", {std::move(now), written_at});
  }
  void write_raw(std::string_view text) {
    std::ofstream(root_ / "pairing-now.json", std::ios::binary) << text;
  }
};

std::string describe(const PairingView& view) {
  if (std::holds_alternative<state::SetupWaiting>(view))
    return "waiting";
  if (std::holds_alternative<state::SetupNoCode>(view))
    return "no code";
  if (const auto* code = std::get_if<state::SetupCode>(&view))
    return fmt::format("code {} {}", code->code, code->seconds_left);
  return "paired " + std::get<state::SetupPaired>(view).owner;
}

TEST_F(SetupPairingTest, WithoutAUsableRecordItWaitsThenHasNoCode) {
  EXPECT_EQ(describe(setup_read_pairing_now(context(0))), "waiting");
  EXPECT_EQ(describe(setup_read_pairing_now(context(kStart - 59))), "waiting");
  EXPECT_EQ(describe(setup_read_pairing_now(context(kStart - 60))), "no code");
  write_raw("{not json");
  EXPECT_EQ(describe(setup_read_pairing_now(context(kStart - 60))), "no code");
  write(state::NowCode{"12ab56", kStart + 100});  // not a code of digits
  EXPECT_EQ(describe(setup_read_pairing_now(context(kStart))), "waiting");
  write(state::NowCode{"123456", kStart + 100}, kStart - 3);  // from before this window
  EXPECT_EQ(describe(setup_read_pairing_now(context(kStart))), "waiting");
  write(state::NowCode{"123456", kStart + 100}, kStart - 2);
  EXPECT_EQ(describe(setup_read_pairing_now(context(kStart))), "code 123456 100");
}

TEST_F(SetupPairingTest, CodeStaysAMinuteAfterItRanOut) {
  struct Case {
    int64_t expires_in;
    std::string view;
  };
  const Case cases[] = {
      {65, "code 123456 65"}, {0, "code 123456 0"}, {-60, "code 123456 0"}, {-61, "no code"}};
  for (const auto& c : cases) {
    write(state::NowCode{"123456", kStart + c.expires_in});
    EXPECT_EQ(describe(setup_read_pairing_now(context(kStart - 1000))), c.view) << c.expires_in;
  }
  write(state::NowPaired{"alice"});
  EXPECT_EQ(describe(setup_read_pairing_now(context(0))), "paired alice");
}

TEST_F(SetupPairingTest, FarExpiryDoesNotOverflow) {
  write_raw(fmt::format(R"({{"state":"code","code":"123456","expires_at":{},"written_at":{}}})",
                        INT64_MAX, kStart));
  EXPECT_EQ(describe(setup_read_pairing_now(context(0))),
            fmt::format("code 123456 {}", INT64_MAX - kStart));
}

TEST_F(SetupPairingTest, RefreshLogsChangesOnlyAndKeepsTheView) {
  RecordedLog log;
  auto c = context(kStart);
  c.view = state::SetupWaiting{};
  auto page = setup_refresh_pairing_page(c, false);
  EXPECT_EQ(page.code_panel->main, "Getting the pairing code…");
  EXPECT_TRUE(log.lines().empty());

  write(state::NowCode{"123456", kStart + 300});
  page = setup_refresh_pairing_page(c, true);
  EXPECT_EQ(page.buttons[1].label, "Copied");
  EXPECT_EQ(describe(c.view), "code 123456 300");
  clock_->advance(std::chrono::seconds(1));
  setup_refresh_pairing_page(c, false);  // the same code, a second less: no line
  write(state::NowCode{"654321", kStart + 600});
  setup_refresh_pairing_page(c, false);
  write(state::NowPaired{"alice"});
  page = setup_refresh_pairing_page(c, false);
  EXPECT_EQ(page.code_panel->main, "Connected: alice");

  std::vector<std::string> messages;
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.target, "kestrovan_streamer::platform::windows::setup");
    EXPECT_EQ(line.level, log::Level::Info);
    messages.push_back(line.message);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"setup's window: showing a pairing code",
                                                "setup's window: showing a pairing code",
                                                "setup's window: paired to alice's account"}));
}

TEST(LogPairingView, WaitingAndNoCode) {
  RecordedLog log;
  log_pairing_view(state::SetupWaiting{});
  log_pairing_view(state::SetupNoCode{});
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[0].message, "setup's window: waiting for the pairing code");
  EXPECT_EQ(log.lines()[1].message, "setup's window: no pairing code yet; pointing to the tray");
}

}  // namespace
}  // namespace kestrovan::ui
