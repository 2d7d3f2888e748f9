// Registration, start, stop and restoration of the lock service for the install steps. Each
// operation polls the service's state every 20 ms for at most 5 s and answers the system error
// of the first call that fails.
#pragma once

#include <string>
#include <string_view>

#include "lock/lock_error.h"
#include "platform/service_manager.h"

namespace kestrovan::lock {

inline constexpr std::string_view kLockServiceDisplayName = "Kestrovan lock screen";
inline constexpr std::string_view kLockServiceNotReady = "lock service did not become ready";
inline constexpr std::string_view kLockServiceDidNotStop = "lock service did not stop";

// The service's registration for the installed program at `program`.
platform::ServiceConfig lock_service_config(std::string_view program);
// Creates or updates the registration, starts the service and waits until it runs.
LockResult<void> install_lock_service();
// Stops the service when it exists and waits until it has stopped; with `remove`, then deletes
// it. A service that is not installed is no failure.
LockResult<void> stop_lock_service(bool remove);
// After a failed setup or update: installs the service again when it had been running; a
// failure is only logged.
void restore_lock_service(bool was_running);

}  // namespace kestrovan::lock
