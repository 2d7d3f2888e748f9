#include "runtime/retry_schedule.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestrovan::runtime {
namespace {

using namespace std::chrono_literals;
using Duration = RetrySchedule::Duration;

std::vector<Duration> first_waits(const RetrySchedule& s, int n) {
  std::vector<Duration> out;
  for (int i = 1; i <= n; ++i)
    out.push_back(s.wait_after(i));
  return out;
}

TEST(RetryScheduleTest, WaitsGrowToTheCapAndTheLastTryHasItsOwnWait) {
  const RetrySchedule capped{.start = 1s, .factor = 2, .cap = 30s};
  EXPECT_EQ(first_waits(capped, 7), (std::vector<Duration>{1s, 2s, 4s, 8s, 16s, 30s, 30s}));
  EXPECT_EQ(capped.grown(16s), 30s);
  EXPECT_EQ(capped.grown(Duration::max()), 30s);  // no overflow
  // Seven sends 500 ms apart doubling, then 16 x 500 ms for the last answer.
  const RetrySchedule counted{.start = 500ms, .factor = 2, .count = 7, .last_wait = 8s};
  EXPECT_EQ(first_waits(counted, 7),
            (std::vector<Duration>{500ms, 1s, 2s, 4s, 8s, 16s, 8s}));
  EXPECT_TRUE(counted.allows(7));
  EXPECT_FALSE(counted.allows(8));
  const RetrySchedule once{.start = 500ms, .count = 1, .last_wait = 8s};
  EXPECT_EQ(once.wait_after(1), 8s);
  EXPECT_FALSE(once.allows(2));
}

TEST(RetryScheduleTest, DeadlineAndJitter) {
  const auto t0 = RetrySchedule::TimePoint{} + 100s;
  const RetrySchedule until{.start = 1s, .deadline = t0};
  EXPECT_TRUE(until.allows(50, t0 - 1ns));
  EXPECT_FALSE(until.allows(1, t0));
  const RetrySchedule jittered{.start = 1s, .jitter = RetrySchedule::Jitter::kHalfToThreeHalves};
  EXPECT_EQ(jittered.jittered(4s, 0.0), 2s);
  EXPECT_EQ(jittered.jittered(4s, 0.5), 4s);
  EXPECT_LT(jittered.jittered(4s, 0.9999999), 6s);
  EXPECT_EQ(RetrySchedule{.start = 1s}.jittered(4s, 0.9), 4s);
}

}  // namespace
}  // namespace kestrovan::runtime
