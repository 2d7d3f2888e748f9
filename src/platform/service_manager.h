// The service manager family: the state of an installed Windows service and the process that
// runs it (QueryServiceStatusEx, SC_STATUS_PROCESS_INFO).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/outcome.h"

namespace kestrovan::platform {

namespace win {
inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceRunning = 4;
}  // namespace win

struct ServiceStatus {
  uint32_t state = win::kServiceStopped;
  uint32_t pid = 0;
  bool operator==(const ServiceStatus&) const = default;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // The service's state and process id (0 while it runs no process); 1060 when no service of
  // that name is installed.
  virtual Outcome<ServiceStatus> query(std::string_view name) = 0;
};

}  // namespace kestrovan::platform
