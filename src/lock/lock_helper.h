// The lock helper process: the installed program run by the lock service as `lock-helper` under
// LocalSystem in the locked session. It proves it was started by the genuine service for this
// session, fetches its two data pipe ends, attaches to the Winlogon desktop, opens the capture,
// says it is ready, and then streams the lock screen while a second thread injects the viewer's
// input.
#pragma once

#include <cstdint>
#include <string_view>

#include "lock/lock_error.h"

namespace kestrovan::lock {

inline constexpr std::string_view kHelperRequiresLocalSystem = "helper requires LocalSystem";
inline constexpr std::string_view kInvalidHelperPipe = "invalid helper pipe";
inline constexpr std::string_view kHelperSessionMismatch = "helper session mismatch";
inline constexpr std::string_view kHelperBrokerMismatch = "helper broker mismatch";
inline constexpr std::string_view kHelperRequiresDpi = "helper requires per-monitor DPI awareness";
inline constexpr std::string_view kLockHelperLogFile = "lock-helper.log";

// Runs the helper; it returns only with the error that ended it (reported in its log once the
// log exists).
LockError lock_helper_main(std::string_view pipe_name, uint32_t session, uint32_t broker_pid);

}  // namespace kestrovan::lock
