// The wrong-PIN count and the lockout that follows it, per PC: from the fifth wrong PIN in a row
// every PIN is refused for 60 s, doubled with each further one up to an hour. The count lives in
// pin_attempts.json so that it survives a restart; when the file cannot be written it is kept in
// PinState's in-memory record, and when the file cannot be read the PC takes it as a lock.
//
// The operations that take a PinState hold its wrong-PIN lock for their whole run, and within it
// the PIN folder's lock (pin_state.h). Times are the caller's Unix seconds (pin_now()).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "pin/pin_state.h"
#include "state/pin_files.h"

namespace kestrovan::pin {

struct WrongPinRecorded {
  bool locked = false;    // a lock now applies (5 or more in a row)
  int64_t until = 0;      // the lock's end, or the given time when none
  uint32_t failures = 0;  // the new count
  bool operator==(const WrongPinRecorded&) const = default;
};

struct LockRemaining {
  bool locked = false;       // in force: the lock's end lies after now
  int64_t seconds_left = 0;  // the lock's end minus now; meaningful while `locked`
  bool operator==(const LockRemaining&) const = default;
};

// The wait after the n-th wrong PIN in a row: none below 5, then 60 s shifted left by n - 5,
// 3600 s once that reaches 3600 or when n - 5 is 16 or more.
int64_t wrong_pin_wait_secs(uint32_t failures);

WrongPinRecorded record_wrong_pin(PinState& state, int64_t now);
LockRemaining pin_lock_remaining(PinState& state, int64_t now);
// After a proven PIN; a file that cannot be removed is logged, never an error.
void clear_wrong_pins(PinState& state);
// For setting and clearing the PIN; throws Error "removing {}" (or "locking {}").
void clear_pin_attempts(PinState& state);

// With the wrong-PIN lock held: the file merged with the in-memory record (larger count, later
// lock). An unreadable file is a lock: the in-memory record as it stands when it counts 5 or
// more, else 5 failures locked until now + 60 s, logged and saved.
state::Attempts load_pin_attempts(const std::filesystem::path& folder,
                                  std::optional<state::Attempts>& in_memory,
                                  int64_t now);
// Writes the record; on failure (logged) keeps it in memory instead. Never fails.
void save_pin_attempts(const std::filesystem::path& folder,
                       std::optional<state::Attempts>& in_memory,
                       const state::Attempts& record);
// Empties the in-memory record and removes the file; throws Error "removing {}".
void remove_pin_attempts_file(const std::filesystem::path& folder,
                              std::optional<state::Attempts>& in_memory);
Error pin_attempts_count_error(const std::filesystem::path& path, std::string_view parse_error);

}  // namespace kestrovan::pin
