// The default simulated machine, created on a missing or empty root: user kv-user (an
// administrator running limited), computer KV-SIM-PC, console session 1, UI language 0x0409, no
// package identity, Windows 10.0.22631, and the system drive's folders under drive_c/.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace kestrovan::platform::sim {

inline constexpr char kDefaultUser[] = "kv-user";
inline constexpr char kDefaultUserSid[] = "S-1-5-21-1000000001-2000000002-3000000003-1001";
inline constexpr char kDefaultComputer[] = "KV-SIM-PC";
inline constexpr uint16_t kDefaultUiLanguage = 0x0409;

// The facts of machine.json on a new machine.
nlohmann::json default_machine_facts();

// Creates machine.json and the drive's folders when the root has no machine.json yet, under the
// root lock; a root that has one is left as it is.
void ensure_machine(const std::filesystem::path& root);

// The system drive of the machine, and a user's profile folder on it.
std::filesystem::path drive_c(const std::filesystem::path& root);
std::filesystem::path profile_dir(const std::filesystem::path& root, const std::string& user);

}  // namespace kestrovan::platform::sim
