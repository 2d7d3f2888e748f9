// The service manager on the simulated machine: the service table services.json under the
// machine root,
//   {"services":{"KestrovanLock":{"display_name":"...","command_line":"\"C:\\...\" lock-service",
//     "account":"LocalSystem","start_type":2,"state":4,"pid":4711,"start":1335...,
//     "accepts":133,"exit_code":0,"specific_code":0,"wait_hint":0}}}
// (names compared without ASCII case). A start runs the command line as a real process,
// LocalSystem in session 0, marked with KESTROVAN_SIM_SERVICE=<name>; the service process serves
// its controls on run/services/<name>.sock (4 bytes control, 4 bytes event type, little-endian,
// answered by one byte once handled). A service whose process has died is stopped (exit code
// 1067 when it reported no stop). Fault points: services.query (the query fails: "error"),
// services.start (the start fails), services.exit_at_start (the started process is ended at
// once).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/service_manager.h"
#include "platform/sim/state_file.h"

namespace kestrovan::platform::sim {

class SimServiceManager final : public ServiceManager {
 public:
  explicit SimServiceManager(std::filesystem::path root);
  ~SimServiceManager() override;
  Outcome<ServiceStatus> query(std::string_view name) override;
  Outcome<std::string> display_name(std::string_view name) override;
  Outcome<> create_or_update(const ServiceConfig& config, bool create) override;
  Outcome<> start(std::string_view name) override;
  Outcome<> control(std::string_view name, uint32_t control) override;
  Outcome<> remove(std::string_view name) override;
  Outcome<> run_service(std::string_view name, const std::function<void()>& service_main) override;
  Outcome<std::unique_ptr<ServiceStatusHandle>> register_control_handler(
      std::string_view name,
      ServiceControlHandler handler) override;

 private:
  std::filesystem::path root_;
  CachedJsonFile table_;
};

// Sends a session change (event type `event`, a WTS_SESSION_* value) to every running service
// that accepts session changes; services that cannot be reached are skipped.
void broadcast_session_change(const std::filesystem::path& root, uint32_t event);

}  // namespace kestrovan::platform::sim
