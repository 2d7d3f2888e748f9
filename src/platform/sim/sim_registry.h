// The registry on the simulated machine: registry.json under the root, one object per hive
// ("HKLM", "HKCU") mapping key paths to their values, e.g.
//   {"HKCU": {"Software\\Microsoft\\Windows\\CurrentVersion\\Run":
//               {"Kestrovan": {"type": "REG_SZ", "data": "..."}}}}
// Strings are JSON strings, REG_MULTI_SZ an array of strings, REG_DWORD and REG_QWORD numbers,
// anything else (and a string that is not well-formed UTF-16) hex in "data" with "hex": true.
// A key exists when it is listed or lies above a listed key. Names compare ignoring ASCII case.
// Writes below HKLM need an elevated or SYSTEM identity (else 5).
#pragma once

#include <filesystem>

#include "platform/registry.h"
#include "platform/sim/state_file.h"

namespace kestrovan::platform::sim {

class SimRegistry final : public Registry {
 public:
  explicit SimRegistry(std::filesystem::path root);
  Outcome<std::unique_ptr<RegistryKey>> open(RegHive hive,
                                             std::string_view path,
                                             RegAccess access) override;

 private:
  std::filesystem::path root_;
  std::shared_ptr<CachedJsonFile> file_;
};

// The value in registry.json's form, and back; none for a form that does not read.
nlohmann::json registry_value_json(const RegValue& value);
std::optional<RegValue> registry_value_from_json(const nlohmann::json& value);

}  // namespace kestrovan::platform::sim
