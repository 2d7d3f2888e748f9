// The picture-size controller, the estimate branch's settings and logs, and the keyframe limits.
#include "session/media/link_adaptation.h"

#include <gtest/gtest.h>

#include "session/paths/testing/turn_tcp_test_support.h"

namespace kestrovan::session {
namespace {

using namespace std::chrono_literals;
using testing::FieldLogCapture;

TEST(PictureSizeController, FollowsTheLinkOnTheManualClock) {
  FieldLogCapture logs{kBandwidthLogTarget};
  platform::ManualClock clock;
  auto c = picture_size_new(kStreamMaxBitrate);
  EXPECT_EQ(c.estimate, 1'000'000u);
  EXPECT_EQ(c.scale, 100);
  EXPECT_EQ(picture_size_bitrate(c), 1'000'000u);

  struct Step {
    std::chrono::milliseconds advance;
    uint32_t estimate;
    uint32_t bitrate;
    uint8_t scale;
    const char* log;  // the controller's line, or null
  };
  const Step steps[] = {
      {0ms, 100'000, 150'000, 50, "picture size 100% -> 50%"},  // down at once, floor 150,000
      {5000ms, 250'000, 250'000, 50, nullptr},                  // 300,000 needed from 50
      {0ms, 350'000, 350'000, 75, "picture size 50% -> 75%"},
      {1000ms, 700'000, 700'000, 75, nullptr},                  // held within 5 s
      {3999ms, 700'000, 700'000, 75, nullptr},                  // 4.999 s: still held
      {1ms, 700'000, 700'000, 100, "picture size 75% -> 100%"},  // 5 whole seconds
      {5000ms, 180'000, 180'000, 50, "picture size 100% -> 50%"},  // no stop at 75
      {5000ms, 9'000'000, 4'000'000, 75, "picture size 50% -> 75%"},  // one step up, the cap
  };
  size_t logged = 0;
  for (const auto& step : steps) {
    clock.advance(step.advance);
    picture_size_update(c, step.estimate, clock.steady_now());
    SCOPED_TRACE(step.estimate);
    EXPECT_EQ(c.estimate, step.estimate);
    EXPECT_EQ(picture_size_bitrate(c), step.bitrate);
    EXPECT_EQ(c.scale, step.scale);
    if (step.log) {
      ASSERT_EQ(logs.lines().size(), logged + 1);
      const auto line = logs.lines().back();
      EXPECT_EQ(line.message, step.log);
      EXPECT_EQ(line.level, log::Level::Info);
      EXPECT_EQ(line.fields.at("bitrate"), std::to_string(step.bitrate));
      ++logged;
    }
    EXPECT_EQ(logs.lines().size(), logged);
  }
}

TEST(PictureSizeController, BitrateClampsToTheFloorAndTheCap) {
  struct Case {
    uint32_t cap;
    uint32_t estimate;
    uint32_t bitrate;
  };
  const Case cases[] = {
      {4'000'000, 0, 150'000},          {4'000'000, 149'999, 150'000},
      {4'000'000, 150'001, 150'001},    {4'000'000, 4'000'001, 4'000'000},
      {100'000, 0, 100'000},            {100'000, 1'000'000, 100'000},
      {100'000, 50'000, 100'000},       {150'000, 10, 150'000},
  };
  platform::ManualClock clock;
  for (const auto& k : cases) {
    auto c = picture_size_new(k.cap);
    EXPECT_EQ(c.estimate, std::min<uint32_t>(k.cap, 1'000'000));
    picture_size_update(c, k.estimate, clock.steady_now());
    EXPECT_EQ(picture_size_bitrate(c), k.bitrate) << k.cap << " " << k.estimate;
  }
}

TEST(LinkAdaptation, OnlyExactlyOneFixesTheBitrate) {
  EXPECT_TRUE(fixed_bitrate_wanted("1"));
  for (const char* v : {"true", "0", "11", "", " 1"})
    EXPECT_FALSE(fixed_bitrate_wanted(v)) << v;
  EXPECT_FALSE(fixed_bitrate_wanted(nullptr));
}

TEST(LinkAdaptation, LogsAdaptingOnlyForAFifthOrAScaleChange) {
  FieldLogCapture logs{"kestrovan_streamer::"};
  platform::ManualClock clock;
  auto c = picture_size_new(kStreamMaxBitrate);
  StreamSettings current{1'000'000, 100};

  EXPECT_FALSE(apply_link_estimate(c, 1'000'000, clock.steady_now(), current, "s1"));
  EXPECT_TRUE(logs.lines().empty());

  EXPECT_TRUE(apply_link_estimate(c, 1'150'000, clock.steady_now(), current, "s1"));
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"link estimate"});
  const auto debug = logs.lines().back();
  EXPECT_EQ(debug.level, log::Level::Debug);
  EXPECT_EQ(debug.fields.at("session_id"), "s1");
  EXPECT_EQ(debug.fields.at("estimate"), "1150000");
  EXPECT_EQ(debug.fields.at("bitrate"), "1150000");
  EXPECT_EQ(debug.fields.at("scale"), "100");
  EXPECT_EQ(current.bitrate, 1'150'000u);

  // 1,150,000 -> 1,400,000 is more than a fifth.
  EXPECT_TRUE(apply_link_estimate(c, 1'400'000, clock.steady_now(), current, "s1"));
  ASSERT_EQ(logs.with("adapting to the link").size(), 1u);
  const auto info = logs.with("adapting to the link").back();
  EXPECT_EQ(info.level, log::Level::Info);
  EXPECT_EQ(info.fields.at("bitrate"), "1400000");
  EXPECT_EQ(info.fields.at("scale"), "100");

  // A small bitrate move with a scale change still says so.
  current = {160'000, 100};
  EXPECT_TRUE(apply_link_estimate(c, 170'000, clock.steady_now(), current, "s1"));
  EXPECT_EQ(current.scale, 50);
  EXPECT_EQ(current.bitrate, 170'000u);
  EXPECT_EQ(logs.with("adapting to the link").size(), 2u);
  EXPECT_EQ(logs.with("picture size 100% -> 50%").size(), 1u);
}

TEST(Keyframes, RtcpRequestsAtMostEvery500Ms) {
  struct Case {
    std::chrono::milliseconds gap;
    int honoured;
  };
  for (const Case& k : {Case{300ms, 1}, Case{600ms, 2}, Case{500ms, 2}, Case{499ms, 1}}) {
    platform::ManualClock clock;
    RtcpKeyframeLimiter limiter;
    int honoured = limiter.honour(clock.steady_now()) ? 1 : 0;
    clock.advance(k.gap);
    honoured += limiter.honour(clock.steady_now()) ? 1 : 0;
    EXPECT_EQ(honoured, k.honoured) << k.gap.count();
  }
  // A dropped request does not move the window.
  platform::ManualClock clock;
  RtcpKeyframeLimiter limiter;
  EXPECT_TRUE(limiter.honour(clock.steady_now()));
  clock.advance(300ms);
  EXPECT_FALSE(limiter.honour(clock.steady_now()));
  clock.advance(200ms);
  EXPECT_TRUE(limiter.honour(clock.steady_now()));
}

TEST(Keyframes, ThreeFollowUpsAfterEachStart) {
  platform::ManualClock clock;
  FollowUpKeyframes follow(clock.steady_now());
  // The pipeline starts 1.3 s into the loop: the ticks it missed come at once.
  clock.advance(1300ms);
  EXPECT_TRUE(follow.poll(clock.steady_now()));
  EXPECT_TRUE(follow.poll(clock.steady_now()));
  EXPECT_TRUE(follow.poll(clock.steady_now()));
  EXPECT_FALSE(follow.poll(clock.steady_now()));
  EXPECT_EQ(follow.remaining(), 0);
  EXPECT_FALSE(follow.next_due());

  // A restart: three more, on the 600 ms grid.
  clock.advance(10ms);
  follow.restart();
  ASSERT_TRUE(follow.next_due());
  EXPECT_EQ(*follow.next_due(), clock.steady_now() - 1310ms + 1800ms);
  int asked = 0;
  for (int i = 0; i < 40; ++i) {
    clock.advance(100ms);
    asked += follow.poll(clock.steady_now()) ? 1 : 0;
  }
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(follow.remaining(), 0);
}

}  // namespace
}  // namespace kestrovan::session
