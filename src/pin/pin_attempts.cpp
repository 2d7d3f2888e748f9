#include "pin/pin_attempts.h"

#include <algorithm>
#include <limits>
#include <variant>

#include <fmt/format.h>

#include "base/log.h"

namespace kestrovan::pin {

namespace {

constexpr char kTarget[] = "kestrovan_streamer::pin";
constexpr uint32_t kFailuresBeforeLock = 5;
constexpr int64_t kFirstLockSecs = 60;
constexpr int64_t kLongestLockSecs = 3600;
// 60 << 16 is far past an hour; from there the shift alone would overflow.
constexpr uint32_t kShiftsBeforeLongest = 16;
// The lock an unreadable count stands for: 5 wrong PINs, 60 s from now.
constexpr state::Attempts kUnreadableLock{kFailuresBeforeLock, 0};

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

}  // namespace

int64_t wrong_pin_wait_secs(uint32_t failures) {
  if (failures < kFailuresBeforeLock)
    return 0;
  const uint32_t shift = failures - kFailuresBeforeLock;
  if (shift >= kShiftsBeforeLongest)
    return kLongestLockSecs;
  return std::min(kFirstLockSecs << shift, kLongestLockSecs);
}

Error pin_attempts_count_error(const std::filesystem::path& path, std::string_view parse_error) {
  return Error::format("{} is not a count: {}", path.string(), parse_error);
}

state::Attempts load_pin_attempts(const std::filesystem::path& folder,
                                  std::optional<state::Attempts>& in_memory,
                                  int64_t now) {
  auto read = state::read_attempts(folder);
  if (const auto* error = std::get_if<Error>(&read)) {
    if (in_memory && in_memory->failures >= kFailuresBeforeLock)
      return *in_memory;
    KLOG_WARN(kTarget, fmt::format("the count of wrong PINs is unreadable ({}); taken as a lock",
                                   error->joined()));
    state::Attempts lock = kUnreadableLock;
    lock.locked_until = saturating_add(now, kFirstLockSecs);
    save_pin_attempts(folder, in_memory, lock);
    return lock;
  }
  state::Attempts merged = std::get<state::Attempts>(read);
  if (in_memory) {
    merged.failures = std::max(merged.failures, in_memory->failures);
    if (in_memory->locked_until &&
        (!merged.locked_until || *in_memory->locked_until > *merged.locked_until)) {
      merged.locked_until = in_memory->locked_until;
    }
  }
  return merged;
}

void save_pin_attempts(const std::filesystem::path& folder,
                       std::optional<state::Attempts>& in_memory,
                       const state::Attempts& record) {
  // write_attempts logs "could not keep the count of wrong PINs on disk; kept in memory: {}".
  if (state::write_attempts(folder, record))
    in_memory.reset();
  else
    in_memory = record;
}

void remove_pin_attempts_file(const std::filesystem::path& folder,
                              std::optional<state::Attempts>& in_memory) {
  in_memory.reset();
  state::remove_attempts(folder);
}

WrongPinRecorded record_wrong_pin(PinState& state, int64_t now) {
  std::lock_guard guard(state.attempts_mutex);
  auto lock = lock_pin_folder_or_warn(state.folder);
  state::Attempts record = load_pin_attempts(state.folder, state.attempts_in_memory, now);
  record.failures = state::one_more_failure(record.failures);
  const bool locked = record.failures >= kFailuresBeforeLock;
  if (locked)
    record.locked_until = saturating_add(now, wrong_pin_wait_secs(record.failures));
  else
    record.locked_until.reset();
  save_pin_attempts(state.folder, state.attempts_in_memory, record);
  return {locked, record.locked_until.value_or(now), record.failures};
}

LockRemaining pin_lock_remaining(PinState& state, int64_t now) {
  std::lock_guard guard(state.attempts_mutex);
  auto lock = lock_pin_folder_or_warn(state.folder);
  const state::Attempts record = load_pin_attempts(state.folder, state.attempts_in_memory, now);
  if (!record.locked_until)
    return {};
  int64_t left = 0;
  if (__builtin_sub_overflow(*record.locked_until, now, &left))
    left = *record.locked_until > now ? std::numeric_limits<int64_t>::max()
                                      : std::numeric_limits<int64_t>::min();
  return {left > 0, left};
}

void clear_wrong_pins(PinState& state) {
  std::lock_guard guard(state.attempts_mutex);
  auto lock = lock_pin_folder_or_warn(state.folder);
  try {
    remove_pin_attempts_file(state.folder, state.attempts_in_memory);
  } catch (const Error& e) {
    KLOG_WARN(kTarget, fmt::format("could not clear the count of wrong PINs: {}", e.joined()));
  }
}

void clear_pin_attempts(PinState& state) {
  std::lock_guard guard(state.attempts_mutex);
  auto lock = lock_pin_folder(state.folder);
  remove_pin_attempts_file(state.folder, state.attempts_in_memory);
}

}  // namespace kestrovan::pin
