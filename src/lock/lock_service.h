// The lock service: the installed program run by the service manager as `lock-service` under
// LocalSystem. It admits one agent at a time on the client pipe, checks who it is and that its
// session is locked, starts the lock helper on that session's secure desktop, hands both of them
// their ends of the frame and input pipes, and then holds a lease while the agent stays alive and
// silent, the session unchanged, the helper running and the service not stopping. A refused
// agent finds its pipe disconnected; the reason goes only to the service's own log.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "lock/lock_error.h"
#include "lock/lock_helper_process.h"
#include "lock/lock_pipes.h"
#include "platform/clock.h"
#include "platform/pipes.h"
#include "platform/service_manager.h"

namespace kestrovan::lock {

inline constexpr std::string_view kServiceRequiresLocalSystem = "service requires LocalSystem";
inline constexpr std::string_view kClientNotElevated = "client is not elevated";
inline constexpr std::string_view kLockAuthorizationRefused = "lock authorization refused";
inline constexpr std::string_view kUnexpectedHelperPeer = "unexpected helper peer";
inline constexpr std::string_view kLockClientDisconnected = "lock client disconnected";
inline constexpr std::string_view kHelperStartupCancelled = "helper startup cancelled";
inline constexpr std::string_view kSessionChangedDuringStartup =
    "session changed during helper startup";
inline constexpr std::string_view kServiceStopping = "service stopping";
inline constexpr std::string_view kHelperConnectionTimedOut = "helper connection timed out";
inline constexpr std::string_view kLockServiceLogFile = "lock-service.log";

// Access rights of the duplicated data pipe ends.
inline constexpr uint32_t kPipeWriteAccess = 0x120116;
inline constexpr uint32_t kPipeReadAccess = 0x120089;

// The service's process-wide signals.
LockServiceSignals& lock_service_signals();

// Connects the process to the service manager as "KestrovanLock" and runs the service until it
// has stopped; the system's error (1063) when the manager did not start this process.
void run_lock_service();
// The service's entry point; returns after the final stopped report.
void lock_service_main();
// The control handler: stop and shutdown set service_stopping, a session change of any kind
// increments session_epoch.
void lock_service_control_handler(uint32_t control,
                                  uint32_t event_type,
                                  LockServiceSignals& signals);
// The status report of `state`: 0x85 accepted only while running, a wait hint of 2000 ms only
// while stop-pending.
platform::ServiceReport lock_service_report(uint32_t state);
platform::Outcome<> set_lock_service_status(platform::ServiceStatusHandle& handle, uint32_t state);

// Waits for the helper's connection on the helper pipe until `deadline`.
LockResult<LockPipe> await_helper_connection(platform::PipeServer& helper_pipe,
                                             platform::SteadyTime deadline,
                                             platform::PipeConn& client_pipe,
                                             platform::Child& client_process,
                                             LockServiceSignals& signals);
// The client still runs and has written nothing.
bool lock_client_still_attached(platform::PipeConn& client_pipe, platform::Child& client_process);
// One anonymous data pipe, not inheritable: (read end, write end).
LockResult<platform::DataPipe> create_lock_data_pipe();

// Serves one connected client; every refusal is reported once, after the request's resources
// are released.
void serve_lock_request(platform::PipeConn& client_pipe, LockServiceSignals& signals);

}  // namespace kestrovan::lock
