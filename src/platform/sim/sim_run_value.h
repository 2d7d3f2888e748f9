// The run value on the simulated machine: the value "Kestrovan" (REG_SZ) of the HKCU key
// "Software\\Microsoft\\Windows\\CurrentVersion\\Run" in the simulated registry.
#pragma once

#include <filesystem>

#include "platform/run_value.h"
#include "platform/sim/sim_registry.h"

namespace kestrovan::platform::sim {

inline constexpr char kRunKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr char kRunValueName[] = "Kestrovan";

class SimRunValue final : public RunValue {
 public:
  explicit SimRunValue(std::filesystem::path root) : registry_(std::move(root)) {}
  std::optional<std::string> read() override;
  Outcome<> write(std::string_view command_line) override;

 private:
  SimRegistry registry_;
};

}  // namespace kestrovan::platform::sim
