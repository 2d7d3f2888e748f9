// The in-memory tables of SecurityGuard, behind its "security state" lock. Internal to the guard's
// sources.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "access/security_guard.h"

namespace kestrovan::access {

// a - b, held at the 64-bit limits instead of wrapping.
inline int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t d;
  if (__builtin_sub_overflow(a, b, &d))
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return d;
}

// a + b for a duration of b seconds, held at the largest signed 64-bit value.
inline int64_t saturating_add_secs(int64_t a, uint64_t b) {
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  if (a >= 0) {
    const uint64_t room = kMax - static_cast<uint64_t>(a);
    return b >= room ? std::numeric_limits<int64_t>::max() : a + static_cast<int64_t>(b);
  }
  const uint64_t magnitude = static_cast<uint64_t>(-(a + 1)) + 1;
  if (b < magnitude)
    return a + static_cast<int64_t>(b);
  const uint64_t r = b - magnitude;
  return r >= kMax ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(r);
}

// Whether t lies inside a window of `window` seconds ending at now.
inline bool in_window(int64_t now, int64_t t, uint64_t window) {
  const int64_t age = saturating_sub(now, t);
  return age < 0 || static_cast<uint64_t>(age) < window;
}

// Times of events of one key, oldest first.
using TimeList = std::vector<int64_t>;

// The sliding-window count: drops every time at least `window` old, appends now, and answers the
// number of times left (this event included).
inline uint64_t count_in_window(TimeList& times, int64_t now, uint64_t window) {
  std::erase_if(times, [&](int64_t t) { return !in_window(now, t, window); });
  times.push_back(now);
  return times.size();
}

inline bool any_in_window(const TimeList& times, int64_t now, uint64_t window) {
  return std::any_of(times.begin(), times.end(),
                     [&](int64_t t) { return in_window(now, t, window); });
}

struct LoginKey {
  std::string account;
  std::string address;  // canonical address text
  friend bool operator==(const LoginKey&, const LoginKey&) = default;
};

struct LoginKeyHash {
  size_t operator()(const LoginKey& key) const noexcept {
    const size_t a = std::hash<std::string>{}(key.account);
    return a ^
           (std::hash<std::string>{}(key.address) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

struct SprayWindow {
  std::unordered_set<std::string> accounts;
  int64_t start = 0;
};

// A table keyed by what clients choose. It is swept of entries with no time left in their window
// when it reaches `sweep_at` entries; the next sweep waits until it holds twice what is left (at
// least kClientTableSweep), so sweeps cost a constant per call on average.
template <class Key, class Value, class Hash = std::hash<Key>>
struct ClientTable {
  std::unordered_map<Key, Value, Hash> map;
  size_t sweep_at = kClientTableSweep;

  template <class Dead>
  void sweep_if_full(Dead dead) {
    if (map.size() < sweep_at)
      return;
    std::erase_if(map, [&](const auto& entry) { return dead(entry.second); });
    sweep_at = std::max(kClientTableSweep, 2 * map.size());
  }
};

struct SecurityGuard::Tables {
  std::unordered_map<Subject, Block> block_table;
  std::unordered_map<Subject, uint32_t> strike_table;
  ClientTable<LoginKey, TimeList, LoginKeyHash> login_failure_times;
  ClientTable<std::string, TimeList> address_failure_times;
  ClientTable<std::string, SprayWindow> spray_windows;
  ClientTable<std::string, TimeList> bad_token_times;
  ClientTable<std::string, TimeList> authz_denial_times;
  std::unordered_map<std::string, RateBucket> rate_buckets;
  ClientTable<std::string, TimeList> minute_times;
  std::unordered_map<std::string, TimeList> hour_times;
  int64_t last_bucket_sweep = 0;
};

}  // namespace kestrovan::access
