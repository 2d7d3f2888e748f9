#include "pin/pin_state.h"

#include <chrono>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "base/log.h"
#include "pin/pin_attempts.h"
#include "pin/pin_crypto.h"
#include "pin/remembered_phones.h"
#include "platform/services.h"
#include "state/base64.h"
#include "state/private_file.h"

namespace kestrovan::pin {
namespace fs = std::filesystem;

namespace {

constexpr char kTarget[] = "kestrovan_streamer::pin";
constexpr size_t kSaltSize = 16;
// The name under the folder of the lock file "pin.lock" (Files::lock adds ".lock").
constexpr char kFolderLockName[] = "pin";
// As long as a writer of one state file waits for another.
constexpr auto kFolderLockWait = state::kPrivateWriteLockWait;

// Overwrites a text that held key material before it is released.
void wipe(std::string& text) {
  if (!text.empty())
    OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

platform::Outcome<std::unique_ptr<platform::FileLock>> take_folder_lock(const fs::path& folder) {
  auto& files = platform::files();
  const auto deadline = platform::clock().steady_now() + kFolderLockWait;
  auto lock = files.lock(folder / kFolderLockName, /*exclusive=*/true, deadline);
  if (lock.ok() || !is_missing(lock.error()))
    return lock;
  // No folder yet: made as the private writer makes it for the first file.
  auto made = files.create_dirs(folder, state::private_access_for(state::pin_json_path(folder)));
  if (!made.ok())
    return Err{made.error()};
  return files.lock(folder / kFolderLockName, /*exclusive=*/true, deadline);
}

fs::path folder_lock_path(const fs::path& folder) {
  return folder / (std::string(kFolderLockName) + ".lock");
}

}  // namespace

std::shared_ptr<PinState> pin_state_new(fs::path folder) {
  return std::make_shared<PinState>(std::move(folder));
}

PinSetError::PinSetError(PinRuleError rule)
    : Error(std::string(pin_rule_text(rule))), rule_(rule) {}

PinSetError::PinSetError(const Error& error, bool pin_in_force)
    : Error(error), pin_in_force_(pin_in_force) {}

int64_t pin_now() {
  using namespace std::chrono;
  const int64_t secs =
      duration_cast<seconds>(platform::clock().system_now().time_since_epoch()).count();
  return secs < 0 ? 0 : secs;
}

std::unique_ptr<platform::FileLock> lock_pin_folder(const fs::path& folder) {
  auto lock = take_folder_lock(folder);
  if (!lock.ok()) {
    throw Error(lock.error().text)
        .with_context(fmt::format("locking {}", folder_lock_path(folder).string()));
  }
  return std::move(lock).value();
}

std::unique_ptr<platform::FileLock> lock_pin_folder_or_warn(const fs::path& folder) {
  auto lock = take_folder_lock(folder);
  if (!lock.ok()) {
    KLOG_WARN(kTarget, fmt::format("could not lock {}: {}", folder_lock_path(folder).string(),
                                   lock.error().text));
    return nullptr;
  }
  return std::move(lock).value();
}

PinInfo set_pin(PinState& state, std::string_view pin) {
  if (auto rules = check_pin_rules(bytes_of(pin)); !rules.ok())
    throw PinSetError(rules.error());

  const SecretBytes salt = random_secret(kSaltSize);
  auto w = stretch_pin(bytes_of(pin), salt);
  if (!w.ok())
    throw PinSetError(Error(w.error().text()).with_context("deriving w"), false);

  state::PinStored stored{1, state::base64_encode(salt), state::kPinKdf,
                          state::base64_encode(w->bytes()), pin_now()};
  try {
    auto lock = lock_pin_folder(state.folder);
    state::write_pin_store(state.folder, stored);
  } catch (const Error& e) {
    wipe(stored.w);
    throw PinSetError(e, false);
  }
  wipe(stored.w);
  // From here on the new PIN is in force.
  try {
    clear_pin_attempts(state);
    forget_remembered_phones(state, "pin set");
  } catch (const Error& e) {
    throw PinSetError(e, true);
  }
  return PinInfo{1, std::move(stored.salt), std::string(state::kPinKdf), true};
}

bool clear_pin(PinState& state) {
  bool existed = false;
  {
    auto lock = lock_pin_folder(state.folder);
    existed = state::remove_pin_store(state.folder);
  }
  clear_pin_attempts(state);
  forget_remembered_phones(state, "pin cleared");
  return existed;
}

std::optional<PinInfo> read_pin_info(const PinState& state) {
  try {
    auto record = state::read_pin_store(state.folder);
    if (!record)
      return std::nullopt;
    return PinInfo{record->stored.v, record->stored.salt, record->stored.kdf, true};
  } catch (const Error&) {
    return std::nullopt;  // the gate reads the store itself and refuses everyone
  }
}

std::optional<PinVerifier> load_pin_verifier(const PinState& state) {
  auto record = state::read_pin_store(state.folder);
  if (!record)
    return std::nullopt;
  auto w = w_from_bytes(record->w);
  OPENSSL_cleanse(record->w.data(), record->w.size());
  if (!w.ok())
    throw Error(w.error().text()).with_context("the PIN's w");
  return PinVerifier{std::move(record->salt), std::move(w).value()};
}

PinStatus pin_status(PinState& state, int64_t now) {
  PinStatus status;
  try {
    if (auto record = state::read_pin_store(state.folder)) {
      status.set = true;
      status.set_at = record->stored.set_at;
      status.info = PinInfo{record->stored.v, record->stored.salt, record->stored.kdf, true};
      OPENSSL_cleanse(record->w.data(), record->w.size());
    }
  } catch (const Error&) {
    status.unreadable = true;
  }
  state::Attempts attempts;
  {
    std::lock_guard guard(state.attempts_mutex);
    auto lock = lock_pin_folder_or_warn(state.folder);
    attempts = load_pin_attempts(state.folder, state.attempts_in_memory, now);
  }
  status.failures = attempts.failures;
  status.locked_until = attempts.locked_until.value_or(0);
  status.locked = attempts.locked_until && now < *attempts.locked_until;
  status.remembered_phones = list_remembered_phones(state.phones, now).size();
  return status;
}

}  // namespace kestrovan::pin
