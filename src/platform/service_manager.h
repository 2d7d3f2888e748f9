// The service manager family: the state of an installed Windows service and the process that
// runs it (QueryServiceStatusEx, SC_STATUS_PROCESS_INFO), its registration, start, controls and
// deletion, and the service process's own side: the dispatcher connection, the control handler
// and the status reports (StartServiceCtrlDispatcher, RegisterServiceCtrlHandlerEx,
// SetServiceStatus).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/outcome.h"

namespace kestrovan::platform {

namespace win {
inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStartPending = 2;
inline constexpr uint32_t kServiceStopPending = 3;
inline constexpr uint32_t kServiceRunning = 4;
// Controls.
inline constexpr uint32_t kServiceControlStop = 1;
inline constexpr uint32_t kServiceControlInterrogate = 4;
inline constexpr uint32_t kServiceControlShutdown = 5;
inline constexpr uint32_t kServiceControlSessionChange = 14;
// Controls accepted.
inline constexpr uint32_t kServiceAcceptStop = 0x1;
inline constexpr uint32_t kServiceAcceptShutdown = 0x4;
inline constexpr uint32_t kServiceAcceptSessionChange = 0x80;
// Session change events (WTS_SESSION_*).
inline constexpr uint32_t kWtsSessionLock = 7;
inline constexpr uint32_t kWtsSessionUnlock = 8;
// SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL.
inline constexpr uint32_t kServiceOwnProcess = 0x10;
inline constexpr uint32_t kServiceAutoStart = 2;
inline constexpr uint32_t kServiceErrorNormal = 1;
// Errors of the family.
inline constexpr int32_t kServiceAlreadyRunning = 1056;
inline constexpr int32_t kServiceCannotAcceptControl = 1061;
inline constexpr int32_t kServiceNotActive = 1062;
inline constexpr int32_t kFailedServiceControllerConnect = 1063;
inline constexpr int32_t kServiceSpecificError = 1066;
inline constexpr int32_t kProcessAborted = 1067;
}  // namespace win

struct ServiceStatus {
  uint32_t state = win::kServiceStopped;
  uint32_t pid = 0;
  // The exit codes of the last stopped report (or 1067 for a process that died without one).
  uint32_t exit_code = 0;
  uint32_t specific_code = 0;
  bool operator==(const ServiceStatus&) const = default;
};

// A service's registration (CreateService / ChangeServiceConfig).
struct ServiceConfig {
  std::string name;
  std::string display_name;
  std::string command_line;  // a Windows command line
  std::string account = "LocalSystem";
  uint32_t service_type = win::kServiceOwnProcess;
  uint32_t start_type = win::kServiceAutoStart;
  uint32_t error_control = win::kServiceErrorNormal;
};

// What a service reports of itself (SERVICE_STATUS).
struct ServiceReport {
  uint32_t service_type = win::kServiceOwnProcess;
  uint32_t state = win::kServiceStopped;
  uint32_t controls_accepted = 0;
  uint32_t exit_code = 0;
  uint32_t specific_code = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint_ms = 0;
  bool operator==(const ServiceReport&) const = default;
};

// The control handler: (control, event type); runs on the dispatcher's thread.
using ServiceControlHandler = std::function<void(uint32_t control, uint32_t event_type)>;

// The handle a registered control handler gives (SERVICE_STATUS_HANDLE); the registration ends
// with it.
class ServiceStatusHandle {
 public:
  virtual ~ServiceStatusHandle() = default;
  virtual Outcome<> report(const ServiceReport& status) = 0;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // The service's state and process id (0 while it runs no process); 1060 when no service of
  // that name is installed.
  virtual Outcome<ServiceStatus> query(std::string_view name) = 0;
  // The display name of an installed service; 1060 when there is none.
  virtual Outcome<std::string> display_name(std::string_view name) {
    (void)name;
    return sys_error(win::kServiceDoesNotExist,
                     "The specified service does not exist as an installed service.");
  }
  // CreateService when `create`, else ChangeServiceConfig of every setting but the display name
  // (1060 when it does not exist; 1073 when creating one that does).
  virtual Outcome<> create_or_update(const ServiceConfig& config, bool create) {
    (void)config;
    (void)create;
    return sys_error(win::kAccessDenied, "Access is denied.");
  }
  // StartService: the registered command line as the service's process; 1056 while it runs.
  virtual Outcome<> start(std::string_view name) {
    (void)name;
    return sys_error(win::kAccessDenied, "Access is denied.");
  }
  // ControlService: 1062 when it is not running, 1061 when it does not accept the control now.
  virtual Outcome<> control(std::string_view name, uint32_t control) {
    (void)name;
    (void)control;
    return sys_error(win::kAccessDenied, "Access is denied.");
  }
  // DeleteService.
  virtual Outcome<> remove(std::string_view name) {
    (void)name;
    return sys_error(win::kAccessDenied, "Access is denied.");
  }

  // The service process's side. Connects this process to the manager as the service `name` and
  // runs `service_main` until it returns; 1063 when the manager did not start this process as
  // that service.
  virtual Outcome<> run_service(std::string_view name, const std::function<void()>& service_main) {
    (void)name;
    (void)service_main;
    return sys_error(win::kFailedServiceControllerConnect,
                     "The service process could not connect to the service controller.");
  }
  // Registers the control handler of the running service; its status handle.
  virtual Outcome<std::unique_ptr<ServiceStatusHandle>> register_control_handler(
      std::string_view name,
      ServiceControlHandler handler) {
    (void)name;
    (void)handler;
    return sys_error(win::kFailedServiceControllerConnect,
                     "The service process could not connect to the service controller.");
  }
};

}  // namespace kestrovan::platform
