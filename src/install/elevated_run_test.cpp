#include "install/elevated_run.h"

#include <gtest/gtest.h>

#include <atomic>

#include "install/testing/install_test_support.h"
#include "platform/services.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::install {
namespace {

using namespace std::chrono_literals;
using testing::kUserSid;
using testing::read_text;
using testing::write_script;

// The newest overlay of processes.json: the identity the last elevated start got.
nlohmann::json newest_overlay(platform::sim::TestMachine& m) {
  const auto overlays = m.read_json("processes.json")["overlays"];
  return overlays.empty() ? nlohmann::json() : overlays.back();
}

class ElevatedRun : public ::testing::Test {
 protected:
  platform::sim::TestMachine m;
  std::filesystem::path folder = m.drive_folder("Tools");
};

TEST_F(ElevatedRun, AcceptedRunsAsThisUserWithTheFullToken) {
  const auto program = folder / "step.exe";
  write_script(program, "printf '%s\\n' \"$@\" > \"$0.args\"\nexit 7");
  const auto code = run_elevated_and_wait(program, "--for-user \"S-1-5 x\"", 20'000);
  ASSERT_TRUE(code) << code.error().joined();
  EXPECT_EQ(*code, 7u);
  EXPECT_EQ(read_text(folder / "step.exe.args"), "--for-user\nS-1-5 x\n");
  const auto token = newest_overlay(m)["token"];
  EXPECT_EQ(token["elevation"], "full");
  EXPECT_EQ(token["user_sid"], kUserSid);
}

TEST_F(ElevatedRun, OtherAccountRunsAsASecondAdministrator) {
  m.write_json("shell/uac.json", {{"answer", "other_account"}});
  const auto program = folder / "step.exe";
  write_script(program, "exit 0");
  const auto code = run_elevated_and_wait_60s(program, "");
  ASSERT_TRUE(code) << code.error().joined();
  EXPECT_EQ(*code, 0u);
  const auto token = newest_overlay(m)["token"];
  EXPECT_EQ(token["elevation"], "full");
  EXPECT_NE(token["user_sid"], kUserSid);
  EXPECT_EQ(token["user_sid"], "S-1-5-21-1000000001-2000000002-3000000003-1002");
}

TEST_F(ElevatedRun, DeclinedAndFailedStartsAreErrors) {
  const auto program = folder / "step.exe";
  write_script(program, "exit 0");
  m.write_json("shell/uac.json", {{"answer", "decline"}});
  const auto declined = run_elevated_and_wait(program, "", 1000);
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error().joined(),
            "Windows did not run it as an administrator: The operation was canceled by the user. "
            "(os error 1223)");
  EXPECT_TRUE(newest_overlay(m).is_null());  // nothing ran

  m.write_json("shell/uac.json", {{"answer", "accept"}});
  m.fault(
      {.point = "shell.runas", .match = {{"program", program.string()}}, .error = 5u, .times = 1});
  const auto refused = run_elevated_and_wait(program, "", 1000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain().front(), "Windows did not run it as an administrator");
  EXPECT_NE(refused.error().root_cause().find("(os error 5)"), std::string::npos);

  const auto missing = run_elevated_and_wait(folder / "missing.exe", "", 1000);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain().front(), "Windows did not run it as an administrator");
}

TEST_F(ElevatedRun, AChildPastTheLimitIsStillActiveAndKeepsRunning) {
  const auto program = folder / "slow.exe";
  write_script(program, "exec sleep 30");
  const auto code = run_elevated_and_wait(program, "", 300);
  ASSERT_TRUE(code) << code.error().joined();
  EXPECT_EQ(*code, kStillActive);
  const uint32_t pid = newest_overlay(m).value("pid", 0u);
  auto child = platform::processes().open(pid);
  ASSERT_TRUE(child);
  const auto state = (*child)->wait(0ms);
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->has_value());  // still running
  EXPECT_TRUE((*child)->terminate(1));
}

// The setup window of the thread: it owns the box, its messages flow while the run waits, and
// the kept window is closed once a box was shown.
class RecordingWindow final : public SetupWindowLink {
 public:
  platform::WindowId kept_window() override { return 0x10010; }
  bool pump_messages_while_waiting(platform::Child& child, uint32_t ms) override {
    pumped_ms = ms;
    auto ended = child.wait(std::chrono::milliseconds(ms));
    return ended && ended->has_value();
  }
  void close_setup_window() override { ++closed; }
  std::atomic<uint32_t> pumped_ms{0};
  std::atomic<int> closed{0};
};

TEST_F(ElevatedRun, TheSetupWindowKeepsWorkingAndOwnsTheBoxes) {
  auto window = std::make_shared<RecordingWindow>();
  EXPECT_EQ(install_setup_window_link(window), nullptr);
  const auto program = folder / "step.exe";
  write_script(program, "exit 3");
  EXPECT_EQ(*run_elevated_and_wait(program, "", 180'000), 3u);
  EXPECT_EQ(window->pumped_ms, 180'000u);

  m.answer_boxes({.contains = "Remove Kestrovan", .answer = platform::Answer::Cancel});
  EXPECT_FALSE(ask_or_message_box(
      {.ask = [] { return SetupAnswer::NoWindow; }, .text = "Remove Kestrovan from this PC?"}));
  EXPECT_TRUE(ask_or_message_box(
      {.ask = [] { return SetupAnswer::NoWindow; }, .text = "Install Kestrovan?"}));
  EXPECT_TRUE(ask_or_message_box({.ask = [] { return SetupAnswer::Yes; }, .text = "unused"}));
  EXPECT_FALSE(ask_or_message_box({.ask = [] { return SetupAnswer::No; }, .text = "unused"}));
  EXPECT_EQ(setup_message_box("Done.", 0x40), 1);  // MB_OK | MB_ICONINFORMATION

  const auto boxes = m.boxes_shown();
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0]["text"], "Remove Kestrovan from this PC?");
  EXPECT_EQ(boxes[0]["answer"], "cancel");
  EXPECT_EQ(boxes[1]["answer"], "ok");
  for (const auto& box : {boxes[0], boxes[1]}) {
    EXPECT_EQ(box["title"], "Kestrovan");
    EXPECT_EQ(box["buttons"], "ok_cancel");
    EXPECT_EQ(box["icon"], "question");
  }
  EXPECT_EQ(boxes[2]["icon"], "information");
  for (const auto& box : boxes) {
    EXPECT_EQ(box["owner"], 0x10010);
    EXPECT_EQ(box["foreground"], true);
  }
  EXPECT_EQ(window->closed, 3);
  EXPECT_EQ(install_setup_window_link(nullptr), window);
}

}  // namespace
}  // namespace kestrovan::install
