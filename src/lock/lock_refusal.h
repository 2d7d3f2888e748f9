// The one report of an abandoned lock step: a warning "lock request refused" with the step's
// stage, the system code the error carries (an HRESULT as a signed value, or a system error
// number; 0 for none) and a short refusal code chosen from the error's outermost text. Only the
// reporting process's own log sees it.
#pragma once

#include <string_view>

#include "base/error.h"

namespace kestrovan::lock {

inline constexpr std::string_view kLockBrokerTarget =
    "kestrovan_streamer::platform::windows::lock_broker";

// The refusal code: the code of the lock vocabulary text that is exactly the error's outermost
// text (whole text, letter case counted), else "other".
std::string_view lock_refusal_reason(std::string_view outermost);
// The code logged: the error's system code when it is a LockError that carries one, else 0.
int32_t lock_refusal_code(const Error& error);
// Writes the report when warnings are on for the lock broker's target. Never fails.
void report_lock_refusal(std::string_view stage, const Error& error);

}  // namespace kestrovan::lock
