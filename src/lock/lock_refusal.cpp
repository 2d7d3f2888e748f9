#include "lock/lock_refusal.h"

#include <array>
#include <utility>

#include "base/log.h"
#include "lock/lock_error.h"

namespace kestrovan::lock {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kRefusalReasons = {{
    {"session is not locked", "not_locked"},
    {"input desktop is not Winlogon", "not_winlogon"},
    {"unknown lock state", "unknown_lock_state"},
    {"invalid session information", "invalid_session_information"},
    {"unknown session information level", "unknown_session_level"},
    {"UAC is not supported by the lock service", "uac_present"},
    {"Windows lock state was not confirmed", "lock_not_confirmed"},
    {"Agent session changed", "session_changed"},
    {"active console session changed", "console_changed"},
    {"secure input was not accepted", "send_input_refused"},
    {"invalid input geometry", "invalid_geometry"},
    {"unknown lock output rotation", "unknown_rotation"},
    {"truncated lock texture", "truncated_texture"},
    {"invalid mapped texture", "invalid_texture"},
    {"lock-screen output changed", "texture_changed"},
    {"lock output geometry mismatch", "output_geometry"},
    {"primary lock-screen output is unavailable", "no_primary_output"},
}};

}  // namespace

std::string_view lock_refusal_reason(std::string_view outermost) {
  for (const auto& [text, reason] : kRefusalReasons)
    if (text == outermost)
      return reason;
  return "other";
}

int32_t lock_refusal_code(const Error& error) {
  if (const auto* lock_error = dynamic_cast<const LockError*>(&error))
    return lock_error->code();
  return 0;
}

void report_lock_refusal(std::string_view stage, const Error& error) {
  if (!log::enabled(log::Level::Warn, kLockBrokerTarget))
    return;
  log::emit(log::Level::Warn, kLockBrokerTarget, "lock request refused",
            {{"stage", stage},
             {"code", lock_refusal_code(error)},
             {"reason", lock_refusal_reason(error.what())}});
}

}  // namespace kestrovan::lock
