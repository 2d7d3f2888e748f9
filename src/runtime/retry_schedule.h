// RetrySchedule: the waits of a retry loop as one value. A first wait that grows by a factor up
// to a cap, a jitter rule, and optionally a number of tries (with a wait of its own after the
// last one, for its answer) or a time after which no try starts, on the platform clock's steady
// time. Pure arithmetic: the loop keeps its own count or current wait and draws its own jitter.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace kestrovan::runtime {

struct RetrySchedule {
  enum class Jitter {
    kNone,
    kHalfToThreeHalves,  // a wait d becomes a draw from [d/2, 3d/2)
  };
  using Duration = std::chrono::nanoseconds;
  using TimePoint = std::chrono::steady_clock::time_point;

  Duration start{};
  int64_t factor = 2;
  Duration cap = Duration::max();
  Jitter jitter = Jitter::kNone;
  // At most this many tries; the wait after the last one is `last_wait`.
  std::optional<int> count;
  Duration last_wait{};
  // No try starts at or after this instant.
  std::optional<TimePoint> deadline;

  // The wait that follows a wait of `d`: d x factor, at most the cap.
  constexpr Duration grown(Duration d) const {
    if (factor <= 1)
      return d < cap ? d : cap;
    if (d.count() > cap.count() / factor)
      return cap;
    return d * factor < cap ? d * factor : cap;
  }

  // The wait after try `n` (1 for the first): start x factor^(n-1) up to the cap; the last wait
  // once `n` reaches the count.
  constexpr Duration wait_after(int n) const {
    if (count && n >= *count)
      return last_wait;
    Duration d = start < cap ? start : cap;
    for (int i = 1; i < n && d < cap; ++i)
      d = grown(d);
    return d;
  }

  // Whether try `n` (1 for the first) may start at `now`.
  constexpr bool allows(int n, TimePoint now = {}) const {
    if (count && n > *count)
      return false;
    return !deadline || now < *deadline;
  }

  // `d` under the jitter rule, `unit` being a uniform draw from [0, 1).
  constexpr Duration jittered(Duration d, double unit) const {
    switch (jitter) {
      case Jitter::kNone:
        return d;
      case Jitter::kHalfToThreeHalves:
        return d / 2 + Duration(static_cast<int64_t>(static_cast<double>(d.count()) * unit));
    }
    return d;
  }
};

}  // namespace kestrovan::runtime
