#include "media/capture_watch.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "media/testing/capture_test_support.h"
#include "platform/services.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::media {
namespace {

using namespace std::chrono_literals;
using capture_testing::count_of;
using platform::Rect;
using platform::SteadyTime;
using platform::WindowId;
using platform::sim::TestMachine;

constexpr uint32_t kAppPid = 0x40000701;

// Looks every 250 ms from `began` up to `until`, as the thread does; the seconds (from the
// beginning) at which it warned, and whether it was still watching.
struct Looked {
  std::vector<double> warned_at;
  bool watching = true;
};
Looked look_until(WindowId w,
                  CaptureWatch& watch,
                  SteadyTime began,
                  std::chrono::milliseconds until,
                  RecordedLog& log,
                  const std::function<void(std::chrono::milliseconds)>& at = {}) {
  Looked out;
  SteadyTime due = began + kFirstWatchReport;
  for (auto t = kWatchLookEvery; t <= until && out.watching; t += kWatchLookEvery) {
    if (at)
      at(t);
    const size_t before = count_of(log, "no picture ");
    out.watching = capture_watch_look(w, watch, began, due, began + t);
    if (count_of(log, "no picture ") > before)
      out.warned_at.push_back(std::chrono::duration<double>(t).count());
  }
  return out;
}

TEST(CaptureWatch, WarnsAtThreeSecondsThenEveryFiveUntilAPicture) {
  RecordedLog log;
  TestMachine m;
  const WindowId w = m.open_window({.pid = kAppPid});
  const SteadyTime began = platform::clock().steady_now();
  CaptureWatch watch;
  EXPECT_EQ(look_until(w, watch, began, 14s, log).warned_at, (std::vector<double>{3, 8, 13}));

  // A first picture after 2 s: never a warning, and the watch is over.
  RecordedLog quiet;
  CaptureWatch pictured;
  const Looked seen = look_until(w, pictured, began, 14s, quiet, [&](auto t) {
    if (t == 2s) {
      std::lock_guard lock(pictured.mutex);
      pictured.facts.pictures = 1;
    }
  });
  EXPECT_TRUE(seen.warned_at.empty());
  EXPECT_FALSE(seen.watching);
}

TEST(CaptureWatch, TheWarningSaysWhereTheCaptureIsAndWhy) {
  RecordedLog log;
  TestMachine m({.manual_clock = true});
  const WindowId w = m.open_window({.pid = kAppPid, .frame = {100, 100, 900, 700}});
  const SteadyTime began = platform::clock().steady_now();
  auto warn_at = [&](CaptureWatch& watch, std::chrono::milliseconds t) {
    SteadyTime due = began;
    EXPECT_TRUE(capture_watch_look(w, watch, began, due, began + t));
    EXPECT_EQ(due, began + t + kWatchReportEvery);
  };

  // Between calls, no reason given.
  CaptureWatch between;
  watch_step(between, "asking where the window is");
  {
    std::lock_guard lock(between.mutex);
    between.facts.step_since.reset();
    between.facts.scene_state = "none";
  }
  warn_at(between, 3000ms);
  EXPECT_TRUE(log.contains(
      "WARN kestrovan_streamer::platform::windows::capture: no picture 3000 ms after the capture "
      "began: source the monitor's duplication; the capture thread is between calls, last at: "
      "asking where the window is; nothing made because it did not say; the app's own windows: "
      "none; the window 800x600 at 100,100 (program ?), its monitor 1920x1080 at 0,0; minimized "
      "false, duplication none, area none"))
      << log.all();

  // Blocked inside a request, with a scene, forced, a duplication and an area.
  CaptureWatch inside;
  {
    std::lock_guard lock(inside.mutex);
    inside.facts = {.scene_state = "being made for 1200 ms",
                    .reason = "the desktop has given no picture yet",
                    .area = Rect{100, 100, 900, 700},
                    .has_duplication = true,
                    .has_scene = true,
                    .forced = true};
  }
  m.clock().advance(1s);
  watch_step(inside, "waiting for the desktop's next picture");
  m.clock().advance(1s);
  watch_step(inside, "asking the app's own windows for a picture");  // keeps its start
  m.window(w).minimize();
  warn_at(inside, 3500ms);
  EXPECT_TRUE(log.contains(
      "no picture 3500 ms after the capture began: source the app's own windows (forced); the "
      "capture thread has been inside one call for 2500 ms, at: asking the app's own windows for "
      "a picture; nothing made because the desktop has given no picture yet; the app's own "
      "windows: being made for 1200 ms; the window 160x28 at -32000,-32000 (program ?), its "
      "monitor 1920x1080 at 0,0; minimized true, duplication made, area 800x600 at 100,100"))
      << log.all();
}

TEST(CaptureWatch, TheThreadWarnsAndEndsWhenTheCaptureIsDropped) {
  RecordedLog log;
  TestMachine m({.manual_clock = true});
  const WindowId w = m.open_window({.pid = kAppPid});
  auto watch = std::make_shared<CaptureWatch>();
  std::stop_source stop;
  ASSERT_TRUE(start_capture_watch(w, watch, stop.get_token(), platform::clock().steady_now()).ok());
  // Real time is waited only for the thread to get on; the watch's own time is the test's.
  auto wait_for = [](auto done) {
    for (int i = 0; i < 2000 && !done(); ++i)
      std::this_thread::sleep_for(5ms);
    return done();
  };
  ASSERT_TRUE(wait_for([&] { return m.clock().sleepers() > 0; }));
  m.clock().advance(3s);
  ASSERT_TRUE(wait_for([&] { return log.contains("no picture 3000 ms after"); })) << log.all();
  stop.request_stop();
  ASSERT_TRUE(wait_for([&] { return watch.use_count() == 1; }));
  EXPECT_EQ(count_of(log, "no picture "), 1u);
}

}  // namespace
}  // namespace kestrovan::media
