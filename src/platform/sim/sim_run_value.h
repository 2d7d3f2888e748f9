// The run value on the simulated machine: registry.json, HKCU key
// "Software\\Microsoft\\Windows\\CurrentVersion\\Run", value "Kestrovan" (REG_SZ), as
// {"HKCU": {"Software\\...\\Run": {"Kestrovan": {"type": "REG_SZ", "data": "..."}}}}.
#pragma once

#include <filesystem>

#include "platform/run_value.h"

namespace kestrovan::platform::sim {

inline constexpr char kRunKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr char kRunValueName[] = "Kestrovan";

class SimRunValue final : public RunValue {
 public:
  explicit SimRunValue(std::filesystem::path root) : root_(std::move(root)) {}
  std::optional<std::string> read() override;
  Outcome<> write(std::string_view command_line) override;

 private:
  std::filesystem::path root_;
};

}  // namespace kestrovan::platform::sim
