// The service manager on the simulated machine: the service table services.json under the
// machine root, {"services":{"KestrovanLock":{"state":4,"pid":4711}}} (names compared without
// ASCII case). Fault point: services.query (the query fails: "error").
#pragma once

#include <filesystem>

#include "platform/service_manager.h"
#include "platform/sim/state_file.h"

namespace kestrovan::platform::sim {

class SimServiceManager final : public ServiceManager {
 public:
  explicit SimServiceManager(std::filesystem::path root);
  Outcome<ServiceStatus> query(std::string_view name) override;

 private:
  std::filesystem::path root_;
  CachedJsonFile table_;
};

}  // namespace kestrovan::platform::sim
