// The PC's PIN state: the PIN folder ("direct" beside streamer.json) with pin.json, the wrong-PIN
// count and the remembered phones, and the operations that set, clear and read the PIN.
//
// Nothing about the PIN itself is cached: every read goes to pin.json, so a PIN set or cleared by
// another process (the `pin` subcommand beside the running streamer) counts at the next read.
//
// Locks, in the order they are taken: the wrong-PIN lock or the remembered phones' lock (never
// both), then the PIN folder's lock file ("pin.lock", exclusive, between processes), which every
// read-change-write of pin_attempts.json or pin_phones.json and every write or removal of pin.json
// holds, so that a streamer and a `pin` command beside it never rewrite each other's stale lists.
// One PinState per process, shared by reference; every operation is thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pin/pin_error.h"
#include "pin/pin_rules.h"
#include "platform/files.h"
#include "protocol/hub_messages.h"
#include "state/pin_files.h"

namespace kestrovan::pin {

// What the hub and the viewer learn of the PIN: the stored version, salt text and kdf text, and
// `remember` always true (this PC accepts remember requests).
using PinInfo = protocol::PinInfo;

// The remembered phones' store: the PIN folder and the lock that serialises remembering,
// checking, noting a use and forgetting within the process.
struct RememberedPhones {
  explicit RememberedPhones(std::filesystem::path f) : folder(std::move(f)) {}
  const std::filesystem::path folder;
  std::mutex mutex;
};

struct PinState {
  explicit PinState(std::filesystem::path f) : folder(f), phones(std::move(f)) {}
  const std::filesystem::path folder;
  RememberedPhones phones;
  std::mutex attempts_mutex;
  // The wrong-PIN record that could not be saved; empty while pin_attempts.json holds the truth.
  std::optional<state::Attempts> attempts_in_memory;  // guarded by attempts_mutex
};

// Shared between the hub connection, the admission gate, the tray and the setup window.
std::shared_ptr<PinState> pin_state_new(std::filesystem::path folder);

// What one session's PIN exchange needs.
struct PinVerifier {
  std::vector<uint8_t> salt;
  W w;
};

struct PinStatus {
  bool set = false;
  int64_t set_at = 0;
  bool locked = false;
  int64_t locked_until = 0;  // the recorded lock's end, 0 without one
  std::optional<PinInfo> info;
  uint32_t failures = 0;
  size_t remembered_phones = 0;  // unexpired ones
  bool unreadable = false;       // pin.json exists but cannot be read
};

// The refusal of set_pin: the rule the PIN breaks (its text is the rule's message), or any other
// failure with its context chain. `pin_in_force` tells that pin.json was already replaced when a
// later step failed: the new PIN holds, the remaining steps were not done.
class PinSetError : public Error {
 public:
  explicit PinSetError(PinRuleError rule);
  PinSetError(const Error& error, bool pin_in_force);
  const std::optional<PinRuleError>& rule() const { return rule_; }
  bool pin_in_force() const { return pin_in_force_; }

 private:
  std::optional<PinRuleError> rule_;
  bool pin_in_force_ = false;
};

// Unix seconds of the platform clock, 0 before 1970: the "now" of every PIN operation.
int64_t pin_now();

// Checks the PIN's rules, draws a salt, stretches the PIN ("deriving w: {}"), writes pin.json,
// then clears the wrong-PIN count and forgets every remembered phone (reason "pin set"). Throws
// PinSetError. Writes no audit event: its callers do.
PinInfo set_pin(PinState& state, std::string_view pin);
// Removes pin.json ("removing {}"), clears the wrong-PIN count and forgets every remembered phone
// (reason "pin cleared"); true when pin.json was there. Throws Error.
bool clear_pin(PinState& state);
// The stored PIN's PinInfo; none without a PIN and also when pin.json cannot be read.
std::optional<PinInfo> read_pin_info(const PinState& state);
// None without a PIN; throws Error when pin.json cannot be read (nobody is admitted then).
std::optional<PinVerifier> load_pin_verifier(const PinState& state);
// Never fails: an unreadable pin.json is the `unreadable` flag.
PinStatus pin_status(PinState& state, int64_t now);

// The PIN folder's lock between processes, waited for at most 10 s on the platform clock (the
// folder is made when missing). Throws Error "locking {}" (the lock file).
std::unique_ptr<platform::FileLock> lock_pin_folder(const std::filesystem::path& folder);
// The same for operations that never fail: a lock that cannot be had is logged as a warning
// ("could not lock {}: {}") and the operation goes on without it.
std::unique_ptr<platform::FileLock> lock_pin_folder_or_warn(const std::filesystem::path& folder);

}  // namespace kestrovan::pin
