#include "platform/clock.h"

#include <thread>

#include <gtest/gtest.h>

#include "platform/services.h"

namespace kestrovan::platform {
namespace {
using namespace std::chrono_literals;

TEST(ManualClockTest, SleeperWakesWhenTimeIsAdvancedPastItsDeadline) {
  ManualClock clock;
  const auto start = clock.steady_now();
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    EXPECT_TRUE(clock.sleep_until(start + 30s));
    woke = true;
  });
  while (clock.sleepers() == 0) std::this_thread::yield();
  clock.advance(29s);
  EXPECT_FALSE(woke);
  clock.advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.steady_now() - start, 30s);
}

TEST(ManualClockTest, StopRequestEndsTheSleepEarly) {
  ManualClock clock;
  std::stop_source stop;
  std::thread sleeper([&] { EXPECT_FALSE(clock.sleep_until(clock.steady_now() + 1h, stop.get_token())); });
  while (clock.sleepers() == 0) std::this_thread::yield();
  stop.request_stop();
  sleeper.join();
}

TEST(ClockTest, FiletimeOfTheUnixEpoch) {
  EXPECT_EQ(filetime_from_system(SystemTime{}), 116'444'736'000'000'000ull);
  EXPECT_EQ(system_from_filetime(116'444'736'000'000'000ull), SystemTime{});
}

TEST(ServicesTest, ScopedServicesPutsThePreviousSetBack) {
  auto outer = std::make_unique<Services>();
  outer->clock = std::make_unique<ManualClock>();
  Clock* outer_clock = outer->clock.get();
  ScopedServices a(std::move(outer));
  {
    auto inner = std::make_unique<Services>();
    inner->clock = std::make_unique<RealClock>();
    ScopedServices b(std::move(inner));
    EXPECT_NE(&clock(), outer_clock);
  }
  EXPECT_EQ(&clock(), outer_clock);
}

}  // namespace
}  // namespace kestrovan::platform
