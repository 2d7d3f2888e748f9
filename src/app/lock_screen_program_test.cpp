// A locked PC during a viewer session, from outside: the installed, elevated program's `run` on a
// simulated machine with the lock screen's service and its helper as real processes, and headless
// Chromium as the phone, inside a network namespace that holds only loopback.
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "app/testing/viewer_test_harness.h"
#include "lock/lock_service_control.h"
#include "platform/processes.h"

namespace kestrovan {
namespace {

namespace fs = std::filesystem;
using hub::testing::ChromiumViewer;
using hub::testing::decodes_more;
using hub::testing::StreamerUnderTest;
using namespace std::chrono_literals;

// The last lock_screen the viewer got on "input", if any.
std::optional<bool> last_lock_screen(const ChromiumViewer& viewer) {
  const auto events = viewer.input_events("lock_screen");
  if (events.empty())
    return std::nullopt;
  return events.back().value("shown", false);
}

class LockScreenProgram : public ::testing::Test {
 protected:
  ~LockScreenProgram() override {
    if (service_installed_)
      (void)lock::stop_lock_service(true);
  }

  // The program in Program Files as the machine-wide agent, and the lock screen's service.
  ::testing::AssertionResult install() {
    const fs::path folder = pc_.machine().drive_folder("Program Files/Kestrovan");
    const fs::path built = fs::path(KESTROVAN_BINARY_DIR) / "src/app/kestrovan-streamer";
    std::error_code ec;
    fs::create_hard_link(built, folder / "KestrovanAgent.exe", ec);
    if (ec)
      fs::copy_file(built, folder / "KestrovanAgent.exe");
    auto installed = lock::install_lock_service();
    if (!installed)
      return ::testing::AssertionFailure() << "lock service: " << installed.error().joined();
    service_installed_ = true;
    return ::testing::AssertionSuccess();
  }
  // The running program seen as the installed agent, elevated, in console session 1. Given once
  // it runs: an elevated start keeps to the protected pairing folder, which the hub double's
  // pairing is not in; the lock checks read the token as it is when they run.
  void elevate_program() {
    const auto pid = static_cast<uint32_t>(pc_.pid());
    auto processes = pc_.machine().read_json("processes.json");
    processes["overlays"].push_back({{"pid", pid},
                                     {"start", platform::processes().process_start_time(pid)},
                                     {"image", R"(C:\Program Files\Kestrovan\KestrovanAgent.exe)"},
                                     {"token", {{"elevation", "full"}, {"session", 1}}}});
    pc_.machine().write_json("processes.json", processes);
  }

  // Installed, started, paired and elevated, with Chromium's page up: the app "Acme" offered.
  ::testing::AssertionResult begin() {
    if (auto installed = install(); !installed)
      return installed;
    pc_.add_app("Acme", {100, 100, 900, 700});
    pc_.start({"run", "--codec", "vp9"});
    if (!pc_.connect())
      return ::testing::AssertionFailure() << "no hub link\n" << pc_.log();
    elevate_program();
    app_ = pc_.app_id("Acme");
    if (app_ == 0)
      return ::testing::AssertionFailure() << "the program offered no app\n" << pc_.log();
    viewer_.emplace(pc_, 90);
    if (!viewer_->ready())
      return ::testing::AssertionFailure() << "Chromium's page did not come";
    return ::testing::AssertionSuccess();
  }
  // The viewer leaves, the session ends and the program exits cleanly.
  void viewer_leaves() {
    pc_.end_session("viewer left");
    EXPECT_TRUE(viewer_->run_until([&] { return pc_.logged("session: session ended id="); }, 10s))
        << pc_.log();
    EXPECT_EQ(pc_.stop(), 0) << pc_.log();
  }

  StreamerUnderTest pc_;
  bool service_installed_ = false;
  uint64_t app_ = 0;
  std::optional<ChromiumViewer> viewer_;  // goes before the program
};

#define KESTROVAN_IN_OWN_NETWORK_NAMESPACE()                                      \
  KESTROVAN_REQUIRE_CHROMIUM_PEER();                                              \
  if (auto status = ::kestrovan::webrtc::testing::rerun_in_network_namespace()) { \
    EXPECT_EQ(*status, 0);                                                        \
    return;                                                                       \
  }

TEST_F(LockScreenProgram, ALockedPcIsStreamedAsItsLockScreenAndTheAppComesBackOnUnlock) {
  KESTROVAN_IN_OWN_NETWORK_NAMESPACE();
  ASSERT_TRUE(begin());
  auto& viewer = *viewer_;
  pc_.request_session(app_);
  ASSERT_TRUE(viewer.run_until(
      [&] {
        return viewer.saw("channelOpen", "label", "input") &&
               !viewer.input_events("frame_size").empty();
      },
      30s))
      << pc_.log();
  ASSERT_TRUE(decodes_more(viewer, 5, 15s)) << pc_.log();
  EXPECT_FALSE(last_lock_screen(viewer));

  // Locked: the viewer is told, then decodes pictures of the secure desktop.
  pc_.machine().lock(/*cover=*/true);
  ASSERT_TRUE(viewer.run_until([&] { return last_lock_screen(viewer) == true; }, 20s)) << pc_.log();
  EXPECT_TRUE(decodes_more(viewer, 10, 15s)) << pc_.log();
  EXPECT_TRUE(pc_.logged("the PC was locked: showing its lock screen")) << pc_.log();

  // The viewer's key reaches the secure desktop.
  const auto injected_on_winlogon = [&] {
    for (const auto& line : pc_.machine().input_log())
      if (line.value("desktop", "") == "Winlogon")
        return true;
    return false;
  };
  viewer.send_input({{"type", "key"}, {"vk", 0x41}, {"down", true}});
  viewer.send_input({{"type", "key"}, {"vk", 0x41}, {"down", false}});
  EXPECT_TRUE(viewer.run_until(injected_on_winlogon, 10s))
      << nlohmann::json(pc_.machine().input_log()).dump() << "\n"
      << pc_.log();

  // Unlocked: the app again.
  pc_.machine().unlock();
  ASSERT_TRUE(viewer.run_until([&] { return last_lock_screen(viewer) == false; }, 20s))
      << pc_.log();
  EXPECT_TRUE(decodes_more(viewer, 10, 15s)) << pc_.log();
  EXPECT_EQ(viewer.input_events("lock_screen").size(), 2u);
  EXPECT_TRUE(pc_.logged("the PC is unlocked: streaming the app again")) << pc_.log();

  viewer_leaves();
}

TEST_F(LockScreenProgram, ASessionThatStartsOnALockedPcShowsItsLockScreenFirst) {
  KESTROVAN_IN_OWN_NETWORK_NAMESPACE();
  ASSERT_TRUE(begin());
  auto& viewer = *viewer_;
  pc_.machine().lock(/*cover=*/true);
  pc_.request_session(app_);
  ASSERT_TRUE(viewer.run_until(
      [&] {
        return viewer.saw("channelOpen", "label", "input") && last_lock_screen(viewer) == true;
      },
      30s))
      << pc_.log();
  EXPECT_TRUE(decodes_more(viewer, 10, 15s)) << pc_.log();
  EXPECT_TRUE(pc_.logged("the PC is locked: its lock screen is shown first")) << pc_.log();

  pc_.machine().unlock();
  ASSERT_TRUE(viewer.run_until([&] { return last_lock_screen(viewer) == false; }, 20s))
      << pc_.log();
  EXPECT_TRUE(decodes_more(viewer, 10, 15s)) << pc_.log();
  viewer_leaves();
}

}  // namespace
}  // namespace kestrovan
