#include "platform/sim/sim_service_manager.h"

#include "base/ascii.h"
#include "platform/sim/faults.h"

namespace kestrovan::platform::sim {

SimServiceManager::SimServiceManager(std::filesystem::path root)
    : root_(root), table_(root / "services.json") {}

Outcome<ServiceStatus> SimServiceManager::query(std::string_view name) {
  if (auto fault = take_fault(root_, "services.query", {{"name", std::string(name)}}))
    return sys_error(fault->error.value_or(win::kAccessDenied), "QueryServiceStatusEx failed");
  const auto table = table_.get();
  if (const auto it = table.find("services"); it != table.end() && it->is_object())
    for (const auto& [key, service] : it->items())
      if (ascii_iequal(key, name) && service.is_object())
        return ServiceStatus{service.value("state", win::kServiceStopped),
                             service.value("pid", 0u)};
  return sys_error(win::kServiceDoesNotExist,
                   "The specified service does not exist as an installed service.");
}

}  // namespace kestrovan::platform::sim
