// Clock: the one source of time for every wait, deadline and back-off, so tests can drive a
// ManualClock through long waits in no real time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace kestrovan::platform {

using SteadyTime = std::chrono::steady_clock::time_point;
using SystemTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime steady_now() const = 0;
  virtual SystemTime system_now() const = 0;
  // 100 ns units since 1601-01-01 UTC.
  uint64_t filetime_now() const;
  // Blocks until steady_now() >= t or `stop` is requested; true when the time was reached.
  virtual bool sleep_until(SteadyTime t, std::stop_token stop = {}) = 0;
  bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop = {}) {
    return sleep_until(steady_now() + d, std::move(stop));
  }
};

class RealClock final : public Clock {
 public:
  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
  SystemTime system_now() const override { return std::chrono::system_clock::now(); }
  bool sleep_until(SteadyTime t, std::stop_token stop = {}) override;
};

// Time moves only when a test advances it; sleepers wake as it passes their deadline.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(SystemTime system_start = SystemTime(std::chrono::seconds(1'700'000'000)));

  SteadyTime steady_now() const override;
  SystemTime system_now() const override;
  bool sleep_until(SteadyTime t, std::stop_token stop = {}) override;

  void advance(std::chrono::nanoseconds d);
  void set_system(SystemTime t);
  // Number of threads blocked in sleep_until, for tests that wait for a sleeper to arrive.
  int sleepers() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::chrono::nanoseconds elapsed_{0};   // guarded by mutex_
  SystemTime system_start_;               // guarded by mutex_
  int sleepers_ = 0;                      // guarded by mutex_
};

// FILETIME conversions.
uint64_t filetime_from_system(SystemTime t);
SystemTime system_from_filetime(uint64_t filetime);

}  // namespace kestrovan::platform
