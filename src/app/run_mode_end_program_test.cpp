// The end of `run` from outside: the real program on a simulated machine streams an app to
// headless Chromium, and is then asked to end the way the system asks a program without a tray
// (SIGTERM, and Ctrl+C's SIGINT). It ends within 10 s with exit code 0, having stopped and joined
// every thread it started: its main returns, so the sanitized build's leak check runs at the
// process's end, and finds nothing.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "app/testing/viewer_test_harness.h"

namespace kestrovan {
namespace {

using hub::testing::ChromiumViewer;
using hub::testing::StreamerUnderTest;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The sanitizers' options of the test, with the leak check at exit asked for (a leak ends the
// program with its own exit code rather than 0), and the exit's statistics written to files
// beginning with `report`: they are written at the process's exit only when its main returned.
std::string options_with_leak_check(const std::filesystem::path& report) {
  const char* given = std::getenv("ASAN_OPTIONS");
  std::string options = given ? given : "";
  if (!options.empty())
    options += ":";
  return options + "detect_leaks=1:exitcode=23:atexit=1:log_path=" + report.string();
}

// What the sanitizer wrote to the files beginning with `report`.
std::string sanitizer_report(const std::filesystem::path& report) {
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(report.parent_path())) {
    if (!entry.path().filename().string().starts_with(report.filename().string()))
      continue;
    std::ifstream in(entry.path());
    text += std::string(std::istreambuf_iterator<char>(in), {});
  }
  return text;
}

TEST(RunModeEndProgram, AskedToEndWhileStreamingItEndsCleanlyWithExitCodeZero) {
  KESTROVAN_REQUIRE_CHROMIUM_PEER();
  if (auto status = ::kestrovan::webrtc::testing::rerun_in_network_namespace()) {
    EXPECT_EQ(*status, 0);
    return;
  }
  struct Case {
    const char* name;
    int signal;
  };
  for (const Case& c : {Case{"SIGTERM", SIGTERM}, Case{"SIGINT (Ctrl+C)", SIGINT}}) {
    SCOPED_TRACE(c.name);
    StreamerUnderTest pc;
    pc.add_app("Acme", {100, 100, 740, 580}, {{"kind", "pattern"}});
    // Auto: the codec decision runs on a thread of its own as well.
    const auto report = pc.root() / "sanitizer";
    pc.start({"run", "--codec", "auto"}, {{"ASAN_OPTIONS", options_with_leak_check(report)}});
    ASSERT_TRUE(pc.connect()) << pc.log();
    const uint64_t app = pc.app_id("Acme");
    ASSERT_NE(app, 0u) << pc.log();
    ChromiumViewer viewer(pc, 60);
    ASSERT_TRUE(viewer.ready());
    pc.request_session(app);
    ASSERT_TRUE(viewer.run_until(
        [&] {
          return viewer.saw("channelOpen", "label", "input") &&
                 !viewer.input_events("frame_size").empty();
        },
        30s))
        << pc.log() << viewer.browser_log();
    // Pictures are decoding: the capture, encode and input threads are all at work.
    ASSERT_TRUE(viewer.run_until(
        [&] {
          const auto video = viewer.inbound_video();
          return video && video->value("framesDecoded", int64_t{0}) > 5;
        },
        20s))
        << pc.log() << viewer.browser_log();

    const auto asked = std::chrono::steady_clock::now();
    const int code = pc.stop(10s, c.signal);
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(code, 0) << pc.log();
    EXPECT_LT(took, 10s);
    EXPECT_TRUE(pc.logged("ending, as asked")) << pc.log();
    // The end waited for every thread rather than leave one behind.
    EXPECT_FALSE(pc.logged("the process ends without waiting for it")) << pc.log();
    if (kSanitized) {
      // The exit's statistics come from the sanitizer's handler at exit: the leak check ran.
      const std::string written = sanitizer_report(report);
      EXPECT_NE(written.find("Stats:"), std::string::npos) << written;
      EXPECT_EQ(written.find("LeakSanitizer"), std::string::npos) << written;
    }
  }
}

}  // namespace
}  // namespace kestrovan
