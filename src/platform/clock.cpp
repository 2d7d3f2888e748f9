#include "platform/clock.h"

#include <thread>

namespace kestrovan::platform {
namespace {
// Seconds between 1601-01-01 and 1970-01-01.
constexpr int64_t kFiletimeEpochOffsetSeconds = 11'644'473'600;
// The steady origin of every manual clock: far from zero so that "earlier" times stay valid.
const SteadyTime kManualOrigin = SteadyTime(std::chrono::hours(24 * 365));
}  // namespace

uint64_t filetime_from_system(SystemTime t) {
  auto since_1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  return static_cast<uint64_t>(since_1970.count() / 100 + kFiletimeEpochOffsetSeconds * 10'000'000);
}

SystemTime system_from_filetime(uint64_t filetime) {
  int64_t hundreds = static_cast<int64_t>(filetime) - kFiletimeEpochOffsetSeconds * 10'000'000;
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::nanoseconds(hundreds * 100)));
}

uint64_t Clock::filetime_now() const {
  return filetime_from_system(system_now());
}

bool RealClock::sleep_until(SteadyTime t, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_until(lock, stop, t, [] { return false; }) && !stop.stop_requested();
}

ManualClock::ManualClock(SystemTime system_start) : system_start_(system_start) {}

SteadyTime ManualClock::steady_now() const {
  std::lock_guard lock(mutex_);
  return kManualOrigin + std::chrono::duration_cast<SteadyTime::duration>(elapsed_);
}

SystemTime ManualClock::system_now() const {
  std::lock_guard lock(mutex_);
  return system_start_ + std::chrono::duration_cast<SystemTime::duration>(elapsed_);
}

bool ManualClock::sleep_until(SteadyTime t, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  ++sleepers_;
  changed_.notify_all();
  bool reached = changed_.wait(lock, stop, [&] {
    return kManualOrigin + std::chrono::duration_cast<SteadyTime::duration>(elapsed_) >= t;
  });
  --sleepers_;
  return reached;
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  {
    std::lock_guard lock(mutex_);
    elapsed_ += d;
  }
  changed_.notify_all();
}

void ManualClock::set_system(SystemTime t) {
  std::lock_guard lock(mutex_);
  system_start_ = t - std::chrono::duration_cast<SystemTime::duration>(elapsed_);
}

int ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_;
}

}  // namespace kestrovan::platform
