#include "webrtc/interceptor/gcc_estimator.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kestrovan::webrtc {
namespace {

using namespace std::chrono_literals;

const SteadyTime kT0{std::chrono::seconds(1000)};

TEST(TrendlineDetector, SteadyDelayIsNormalGrowingDelayOverUseShrinkingDelayUnderUse) {
  struct Case {
    const char* what;
    double extra_ms;  // each group arrives this much later than its send spacing
    BandwidthUsage expected;
  } cases[] = {
      {"steady", 0.0, BandwidthUsage::Normal},
      {"a queue builds", 3.0, BandwidthUsage::Overusing},
      {"a queue drains", -3.0, BandwidthUsage::Underusing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TrendlineDetector d;
    double arrival = 0;
    for (int i = 0; i < 60; ++i) {
      arrival += 10 + c.extra_ms;
      d.update(10 + c.extra_ms, 10, arrival);
    }
    EXPECT_EQ(d.state(), c.expected);
    EXPECT_GE(d.threshold(), 6.0);
    EXPECT_LE(d.threshold(), 600.0);
  }
}

// A link that delivers packets 20 ms after they leave, with a sending rate that follows the
// estimate: 1,200-byte packets, feedback every 100 ms. `lost(i)` drops packet i. Gives the
// estimate after each second.
template <class Lost>
std::vector<double> run_link(GccEstimator& gcc,
                             int seconds,
                             Lost lost,
                             SteadyTime& now,
                             int64_t& packet) {
  std::vector<double> per_second;
  for (int tick = 0; tick < seconds * 10; ++tick) {
    std::vector<PacketFeedback> feedback;
    const double rate = gcc.estimate();
    const int packets = std::max(1, static_cast<int>(rate / 10 / (1200 * 8)));
    for (int k = 0; k < packets; ++k, ++packet) {
      const SteadyTime sent = now + std::chrono::microseconds(100'000 * k / packets);
      const int64_t arrival_us =
          std::chrono::duration_cast<std::chrono::microseconds>(sent - kT0).count() + 20'000;
      feedback.push_back({sent, lost(packet) ? std::nullopt : std::optional(arrival_us), 1200});
    }
    now += 100ms;
    gcc.on_feedback(feedback, now);
    if ((tick + 1) % 10 == 0)
      per_second.push_back(gcc.estimate());
  }
  return per_second;
}

TEST(GccEstimator, LossAboveTenPercentLowersTheRateHoldsBelowItAndClearLinksRaiseIt) {
  GccEstimator gcc({.start_bitrate = 1'000'000, .min_bitrate = 150'000, .max_bitrate = 4'000'000});
  SteadyTime now = kT0;
  int64_t packet = 0;
  auto none = [](int64_t) { return false; };
  auto clean = run_link(gcc, 5, none, now, packet);
  EXPECT_GT(clean.back(), 1'200'000) << "a clean link lets the estimate grow";
  const double before = clean.back();

  auto five = run_link(
      gcc, 5, [](int64_t i) { return i % 20 == 0; }, now, packet);
  // (The first second may still count a window begun on the clean link.)
  EXPECT_DOUBLE_EQ(five.back(), five[1]) << "5 % loss holds";
  EXPECT_GE(five.back(), before);

  auto twenty = run_link(
      gcc, 5, [](int64_t i) { return i % 5 == 0; }, now, packet);
  EXPECT_LT(twenty.back(), before * 0.7) << "20 % loss lowers within 5 s";
  const double lowest = twenty.back();

  auto again = run_link(gcc, 10, none, now, packet);
  EXPECT_GT(again.back(), lowest * 1.3) << "and the estimate rises once the loss ends";
}

TEST(GccEstimator, NeverLeavesTheFloorAndTheCeiling) {
  GccEstimator gcc({.start_bitrate = 1'000'000, .min_bitrate = 150'000, .max_bitrate = 4'000'000});
  SteadyTime now = kT0;
  int64_t packet = 0;
  for (double r : run_link(
           gcc, 60, [](int64_t) { return false; }, now, packet))
    EXPECT_LE(r, 4'000'000);
  EXPECT_DOUBLE_EQ(gcc.estimate(), 4'000'000);
  for (double r : run_link(
           gcc, 30, [](int64_t i) { return i % 2 == 0; }, now, packet))
    EXPECT_GE(r, 150'000);
  EXPECT_DOUBLE_EQ(gcc.estimate(), 150'000);
}

TEST(GccEstimator, AGrowingQueueCutsTheRateBelowWhatGetsThrough) {
  GccEstimator gcc;
  SteadyTime now = kT0;
  // Sent at 1 Mbit/s, arriving at 800 kbit/s: each packet waits 2.4 ms longer than the one before.
  double queue_us = 0;
  for (int tick = 0; tick < 30; ++tick) {
    std::vector<PacketFeedback> fb;
    for (int k = 0; k < 10; ++k) {
      const SteadyTime sent = now + std::chrono::milliseconds(10 * k);
      queue_us += 2400;
      const auto arrival =
          std::chrono::duration_cast<std::chrono::microseconds>(sent - kT0).count() + 20'000 +
          static_cast<int64_t>(queue_us);
      fb.push_back({sent, arrival, 1200});
    }
    now += 100ms;
    gcc.on_feedback(fb, now);
  }
  EXPECT_EQ(gcc.usage(), BandwidthUsage::Overusing);
  ASSERT_TRUE(gcc.acknowledged().has_value());
  EXPECT_LT(gcc.estimate(), *gcc.acknowledged());
}

}  // namespace
}  // namespace kestrovan::webrtc
