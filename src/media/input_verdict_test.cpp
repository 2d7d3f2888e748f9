#include "media/input_verdict.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/testing/recorded_log_test_support.h"
#include "media/testing/encoder_test_support.h"
#include "media/testing/input_test_support.h"

namespace kestrovan::media {
namespace {

using platform::Rect;
using testing_support::InputMachine;

TEST(MapViewerPoint, FractionsMapOntoTheRegionsPixels) {
  CaptureRegion region;
  EXPECT_THROW(
      {
        try {
          map_viewer_point(region, 0.5f, 0.5f);
        } catch (const Error& e) {
          EXPECT_STREQ(e.what(), "no capture region yet");
          throw;
        }
      },
      Error);
  region.set(Rect{100, 50, 2020, 1130});  // 1920 x 1080
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    float x, y;
    int32_t want_x, want_y;
  };
  const Case cases[] = {
      {0, 0, 100, 50},          {1, 1, 2019, 1129},      {-0.5f, 1.7f, 100, 1129},
      {kNan, kInf, 100, 50},    {-kInf, 0.5f, 100, 590},  // 0.5 x 1079 = 539.5 rounds away
      {0.5f, 0.25f, 1060, 320},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(map_viewer_point(region, c.x, c.y), std::make_pair(c.want_x, c.want_y))
        << c.x << "," << c.y;
  }
  region.set(Rect{10, 10, 11, 11});  // one pixel
  EXPECT_EQ(map_viewer_point(region, 0.9f, 0.9f), std::make_pair(10, 10));
}

TEST(PointTargeting, WhatLiesOverTheApp) {
  struct Case {
    const char* name;
    nlohmann::json more;
    bool topmost;
    PointOwner want;
  };
  const std::vector<Case> cases = {
      {"a plain window of another program", {}, true, PointOwner::OtherWindow},
      {"a fully transparent layered window",
       {{"ex_style", "0x80008"}, {"alpha", 0}},
       true,
       PointOwner::AppAtPoint},
      {"a layered window with alpha 1",
       {{"ex_style", "0x80008"}, {"alpha", 1}},
       true,
       PointOwner::OtherWindow},
      {"a hidden window", {{"visible", false}}, true, PointOwner::AppAtPoint},
      {"a minimised window", {{"placement", "minimized"}}, true, PointOwner::AppAtPoint},
      {"a cloaked window", {{"cloak", 2}}, true, PointOwner::AppAtPoint},
      {"a click-through window", {{"ex_style", "0x28"}}, true, PointOwner::AppAtPoint},
  };
  for (const auto& c : cases) {
    InputMachine f;
    f.other({200, 200, 600, 600}, c.topmost, c.more);
    EXPECT_EQ(what_is_at_point(f.state, 300, 300).owner, c.want) << c.name;
  }
}

TEST(PointTargeting, OwnWindowsOutsideAndGone) {
  InputMachine f;
  const auto own = f.m.open_window({.title = "own dialog", .frame = {300, 300, 400, 400}});
  const auto at_own = what_is_at_point(f.state, 350, 350);
  EXPECT_EQ(at_own.owner, PointOwner::AppWindowAtPoint);
  EXPECT_EQ(at_own.window, own);
  EXPECT_EQ(describe_point_owner(at_own), "the app's own window (kestrovan_media_tests)");
  EXPECT_EQ(what_is_at_point(f.state, 950, 650).owner, PointOwner::OutsideApp);

  RecordedLog log;
  // With the main window gone, a point that no other window holds (the shell's cover the
  // screen) is not reached.
  f.m.window(f.app).close();
  EXPECT_EQ(what_is_at_point(f.state, -5000, -5000).owner, PointOwner::NotReached);
  EXPECT_EQ(log.count_containing(log::Level::Debug, "the walk did not reach the app's window"), 1u);
}

TEST(Verdicts, PressesKeysAndReleases) {
  InputMachine f;
  RecordedLog log;
  f.other({200, 200, 600, 600}, true);
  const auto covered = decide_verdict(f.state, InputKind::Press, false, std::pair{300, 300});
  EXPECT_EQ(covered.verdict, InputVerdict::refuse(InputRefusal::Covered));
  EXPECT_EQ(covered.by, "Cover.exe");
  // A wheel turn over an uncovered spot goes even when the app is not in front.
  const auto elsewhere = f.other({1000, 0, 1200, 200});
  f.m.window(elsewhere).front();
  EXPECT_EQ(decide_verdict(f.state, InputKind::Wheel, false, std::pair{150, 650}).verdict,
            InputVerdict::inject());
  EXPECT_EQ(platform::desktop().foreground(), elsewhere);
  // Releases go only for what is held; a key release that is not held only while in front.
  EXPECT_EQ(decide_verdict(f.state, InputKind::Release, false, std::pair{150, 650}).verdict,
            InputVerdict::drop());
  EXPECT_EQ(decide_verdict(f.state, InputKind::Release, true, std::pair{150, 650}).verdict,
            InputVerdict::inject());
  EXPECT_EQ(decide_verdict(f.state, InputKind::KeyUp, false, std::nullopt).verdict,
            InputVerdict::drop());
  EXPECT_EQ(decide_verdict(f.state, InputKind::KeyUp, true, std::nullopt).verdict,
            InputVerdict::inject());
  // A key down brings the app to the front.
  EXPECT_EQ(decide_verdict(f.state, InputKind::KeyDown, false, std::nullopt).verdict,
            InputVerdict::inject());
  EXPECT_EQ(platform::desktop().foreground(), f.app);

  const auto presses = log.with_message("press at a point");
  ASSERT_EQ(presses.size(), 1u);
  EXPECT_EQ(presses[0].target, "kestrovan_streamer::platform::windows::input");
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"x", "300"},
      {"y", "300"},
      {"over", "Cover.exe topmost=true"},
      {"over_after_front", "Cover.exe topmost=true"},
      {"front_before", "true"},
      {"verdict", "Refuse(Covered)"}};
  EXPECT_EQ(presses[0].fields, fields);
}

TEST(Verdicts, LockedAndNotInFront) {
  {
    InputMachine f;
    f.m.lock(true);
    for (auto kind : {InputKind::KeyDown, InputKind::Press, InputKind::Wheel}) {
      const auto v = decide_verdict(f.state, kind, false, std::pair{150, 150});
      EXPECT_EQ(v.verdict, InputVerdict::refuse(InputRefusal::Locked));
      EXPECT_FALSE(v.by);
    }
    EXPECT_EQ(decide_verdict(f.state, InputKind::Release, true, std::pair{150, 150}).verdict,
              InputVerdict::inject());
  }
  {
    InputMachine f;
    const auto front = f.other({1000, 0, 1200, 200});
    f.m.window(front).front();
    f.m.set_foreground_lock("refuse");
    const auto v = decide_verdict(f.state, InputKind::KeyDown, false, std::nullopt);
    EXPECT_EQ(v.verdict, InputVerdict::refuse(InputRefusal::NotInFront));
    EXPECT_EQ(v.by, "Cover.exe");
  }
}

}  // namespace
}  // namespace kestrovan::media
