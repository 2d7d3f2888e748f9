#include "media/capture_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <thread>

#include "media/testing/capture_test_support.h"
#include "media/geometry.h"
#include "media/input_desktop.h"
#include "platform/services.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::media {
namespace {

using namespace std::chrono_literals;
using capture_testing::count_of;
using capture_testing::solid;
using platform::WindowId;
using platform::sim::TestMachine;

constexpr uint32_t kOtherPid = 0x40000701;
constexpr uint32_t kAppColour = 0xFFC02020;

uint32_t pixel(const CapturedFrame& f, int64_t x, int64_t y) {
  return capture_testing::pixel_at(f.pixels, f.width, x, y);
}

// An environment variable for the scope of a test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() { ::unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

// A machine with two monitors side by side and nothing of the shell on them.
struct Fixture {
  explicit Fixture(platform::sim::TestMachineOptions options = {}) : m(options) {
    reset_input_desktop_state_for_testing();
    m.set_monitors({{.rect = {0, 0, 1920, 1080}}, {.rect = {1920, 0, 3840, 1080}}});
  }
  // Runs after the test's captures were dropped: their watch threads let go of the machine's
  // services before it goes.
  ~Fixture() {
    for (int i = 0; i < 400; ++i) {
      if (std::all_of(watches.begin(), watches.end(), [](const auto& w) { return w.expired(); }))
        break;
      std::this_thread::sleep_for(5ms);
    }
    reset_input_desktop_state_for_testing();
  }
  AppCapture open(WindowId w) {
    auto c = open_app_capture(w, region);
    EXPECT_TRUE(c) << c.error().joined();
    watches.push_back(c->watch);
    return std::move(*c);
  }
  TestMachine m;
  CaptureRegion region;
  std::vector<std::weak_ptr<CaptureWatch>> watches;
};

// Requests (100 ms each) until `done` says so for an outcome; false when it never did.
bool request_until(AppCapture& c,
                   const std::function<bool(const CaptureResult<CaptureOutcome>&)>& done,
                   int requests = 100) {
  for (int i = 0; i < requests; ++i) {
    if (done(next_capture_picture(c, 100ms)))
      return true;
  }
  return false;
}

bool is_picture(const CaptureResult<CaptureOutcome>& r) {
  return r && r->kind == CaptureOutcome::Kind::Picture;
}

TEST(CaptureSource, OpeningNeedsAWindow) {
  Fixture f;
  auto c = open_app_capture(0x1234ab, f.region);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().joined(), "window 0x1234ab does not exist");
}

TEST(CaptureSource, TheSceneRetryWaits) {
  const std::vector<int> want = {60, 120, 240, 480, 600, 600, 600};
  for (uint32_t n = 0; n < want.size(); ++n)
    EXPECT_EQ(scene_retry_delay(n).count(), want[n]) << n;
}

TEST(CaptureSource, OverhangIsTheLargestReachPastAnyEdge) {
  const Rect monitor{0, 0, 1920, 1080};
  EXPECT_EQ(window_overhang({100, 100, 1925, 600}, monitor), 5);
  EXPECT_EQ(window_overhang({-3, 100, 500, 1081}, monitor), 3);
  EXPECT_LE(window_overhang({100, 100, 500, 600}, monitor), 0);
  // An empty rectangle counts as inside.
  EXPECT_EQ(window_overhang({2000, 100, 2000, 600}, monitor), 0);
  EXPECT_EQ(window_overhang({-50, 100, 500, 600}, {0, 0, 0, 1080}), 0);
}

// Another program's window over part of the app: the window's own capture shows the app's own
// pixels everywhere; without it the covered part is the hatch, reported once.
TEST(CaptureSource, AnotherProgramsWindowOverTheApp) {
  for (const bool own_capture : {true, false}) {
    Fixture f;
    ScopedEnv env("KESTROVAN_WINDOW_CAPTURE", own_capture ? nullptr : "0");
    RecordedLog log;
    const WindowId app =
        f.m.open_window({.frame = {100, 100, 500, 400}, .content = solid("C02020")});
    f.m.open_window({.pid = kOtherPid, .frame = {300, 200, 700, 600}, .content = solid("2020C0")});
    AppCapture c = f.open(app);
    // Many requests; a picture comes at the first and whenever something changes. The window's
    // own capture may come late: then a later picture has its frame pasted.
    std::optional<CapturedFrame> last;
    auto take = [&](const CaptureResult<CaptureOutcome>& r) {
      EXPECT_TRUE(r) << r.error().joined();
      if (is_picture(r))
        last = r->picture;
      return last && (!own_capture || pixel(*last, 250, 150) == kAppColour);
    };
    request_until(c, take, 300);
    for (int i = 0; i < 15; ++i)
      take(next_capture_picture(c, 100ms));
    ASSERT_TRUE(last) << own_capture;
    ASSERT_EQ(last->width, 400u);
    ASSERT_EQ(last->height, 300u);
    EXPECT_EQ(f.region.get(), (Rect{100, 100, 500, 400}));
    for (int64_t y = 0; y < 300; y += 7) {
      for (int64_t x = 0; x < 400; x += 7) {
        const bool covered = x >= 200 && y >= 100;
        const uint32_t want =
            covered && !own_capture ? (((x + y) & 12) == 0 ? kHatchLight : kHatchDark) : kAppColour;
        ASSERT_EQ(pixel(*last, x, y), want) << own_capture << " at " << x << "," << y;
      }
    }
    EXPECT_EQ(count_of(log,
                       "another program's window over the app at Rect { left: 300, top: 200, "
                       "right: 500, bottom: 400 }; kept out"),
              1u)
        << own_capture;
    EXPECT_EQ(count_of(log, "first frame from the monitor's duplication, "), 1u);
  }
}

// A window across two monitors: 5 px make a scene, 4 px do not; once in use 1 px keeps it and
// 0 px end it.
TEST(CaptureSource, AWindowAcrossMonitorsByFivePixelsGetsAScene) {
  for (const int overhang : {4, 5}) {
    Fixture f;
    RecordedLog log;
    const WindowId app =
        f.m.open_window({.frame = {1000, 100, 1920 + overhang, 600}, .content = solid("C02020")});
    AppCapture c = f.open(app);
    const bool switched = request_until(
        c, [&](const auto& r) { return is_picture(r) && c.scene.has_value(); },
        overhang == 5 ? 300 : 30);
    EXPECT_EQ(switched, overhang == 5);
    EXPECT_EQ(count_of(log, "the window lies across monitors ("), overhang == 5 ? 1u : 0u);
    if (overhang == 4) {
      EXPECT_EQ(count_of(log, "switching to it"), 0u);
      continue;
    }
    EXPECT_TRUE(
        log.contains("the window lies across monitors (925x500 at 1000,100; its monitor "
                     "1920x1080 at 0,0): making its picture"));
    EXPECT_TRUE(log.contains("ms: switching to it (924x500)"));
    EXPECT_TRUE(log.contains("first frame from the app's own windows, "));
    EXPECT_TRUE(log.contains(" ms after the capture began: 924x500 (the other source came first)"));
    EXPECT_EQ(f.region.get(), (Rect{1000, 100, 1924, 600}));

    f.m.window(app).move({1000, 100, 1921, 600});
    for (int i = 0; i < 5; ++i)
      ASSERT_TRUE(next_capture_picture(c, 100ms));
    EXPECT_TRUE(c.scene);
    f.m.window(app).move({1000, 100, 1920, 600});
    auto back = next_capture_picture(c, 100ms);
    ASSERT_TRUE(back);
    EXPECT_FALSE(c.scene);
    EXPECT_TRUE(log.contains("the window is inside one monitor again: capturing that monitor"));
    EXPECT_TRUE(is_picture(back) || request_until(c, is_picture, 100));
    EXPECT_EQ(f.region.get(), (Rect{1000, 100, 1920, 600}));
  }
}

// Only "1" forces the scene, even inside one monitor.
TEST(CaptureSource, OnlyOneForcesTheScene) {
  for (const char* value : {"true", "1"}) {
    Fixture f;
    ScopedEnv env("KESTROVAN_FORCE_WINDOW_SCENE", value);
    RecordedLog log;
    const WindowId app =
        f.m.open_window({.frame = {100, 100, 500, 400}, .content = solid("C02020")});
    AppCapture c = f.open(app);
    const bool forced = std::string(value) == "1";
    EXPECT_EQ(log.contains("KESTROVAN_FORCE_WINDOW_SCENE=1: the picture is made from the app's "
                           "own windows"),
              forced);
    EXPECT_TRUE(request_until(
                    c, [&](const auto& r) { return is_picture(r) && c.scene; },
                    forced ? 300 : 30) == forced)
        << value;
  }
}

// Locking the PC during a scene pauses it without an error, as a UAC prompt does: no picture,
// every window capture dropped, no region; the scene stays, and pictures come again after.
TEST(CaptureSource, ALockOrAUacPromptPausesTheScene) {
  for (const bool uac : {false, true}) {
    Fixture f;
    ScopedEnv env("KESTROVAN_FORCE_WINDOW_SCENE", "1");
    const WindowId app =
        f.m.open_window({.frame = {100, 100, 500, 400}, .content = solid("C02020")});
    AppCapture c = f.open(app);
    ASSERT_TRUE(request_until(
        c, [&](const auto& r) { return is_picture(r) && c.scene; }, 300));
    if (uac)
      f.m.add_phantom({.pid = 0x40000702, .exe = "consent.exe"});
    else
      f.m.lock(true);
    for (int i = 0; i < 5; ++i) {
      auto r = next_capture_picture(c, 100ms);
      ASSERT_TRUE(r) << r.error().joined();
      EXPECT_EQ(r->kind, CaptureOutcome::Kind::NoPicture) << uac;
    }
    EXPECT_FALSE(f.region.get()) << uac;
    ASSERT_TRUE(c.scene) << uac;
    EXPECT_TRUE(c.scene->captures.empty()) << uac;
    if (uac) {
      auto processes = f.m.read_json("processes.json");
      auto& phantoms = processes["phantoms"];
      phantoms.erase(phantoms.end() - 1);
      f.m.write_json("processes.json", processes);
    } else {
      f.m.unlock();
    }
    EXPECT_TRUE(request_until(c, is_picture, 300)) << uac;
    EXPECT_EQ(f.region.get(), (Rect{100, 100, 500, 400})) << uac;
  }
}

// A duplication that gives no picture: the window is asked to paint again at 1, 2, 3, 4 and 5 s,
// never more, and the first picture after that is told once.
TEST(CaptureSource, RepaintRequestsWhileTheDesktopGivesNoPicture) {
  Fixture f({.manual_clock = true});
  ScopedEnv env("KESTROVAN_WINDOW_CAPTURE", "0");
  RecordedLog log;
  const WindowId app = f.m.open_window({.frame = {100, 100, 500, 400}, .content = solid("C02020")});
  f.m.fault({.point = "capture.acquire", .error = platform::win::kDxgiWaitTimeout, .times = 30});
  AppCapture c = f.open(app);
  for (int i = 0; i < 30; ++i) {
    auto r = next_capture_picture(c, 100ms);
    ASSERT_TRUE(r) << r.error().joined();
    ASSERT_EQ(r->kind, CaptureOutcome::Kind::NoPicture);
    EXPECT_EQ(c.reason, "the desktop has given no picture yet");
    f.m.clock().advance(250ms);
  }
  EXPECT_EQ(count_of(log, "asking the window to paint again ("), 5u);
  EXPECT_TRUE(
      log.contains("no picture from the desktop yet, 1000 ms after duplicating it: asking "
                   "the window to paint again (1/5)"));
  EXPECT_TRUE(log.contains("asking the window to paint again (5/5)"));
  auto first = next_capture_picture(c, 0ms);
  ASSERT_TRUE(first);
  EXPECT_TRUE(is_picture(first));
  EXPECT_EQ(count_of(log, "the desktop's first picture came after 5 repaint request(s)"), 1u);
}

}  // namespace
}  // namespace kestrovan::media
