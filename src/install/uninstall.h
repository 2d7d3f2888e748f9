// The `uninstall` command: the per-user install removed by this process, the whole-PC install by
// an elevated step of this program whose exit code carries what it left; the hub told that the
// PC leaves its list; the per-user data folders; and the program folder removed by a cmd.exe that
// outlives the uninstaller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ui/setup_pages.h"

namespace kestrovan::install {

// What the administrator's part left behind.
struct MachineLeft {
  bool task = false;
  bool firewall = false;
  bool state = false;
  bool program = false;
  bool operator==(const MachineLeft&) const = default;
};
// "MachineLeft { task: false, firewall: true, state: false, program: false }"
std::string machine_left_text(const MachineLeft& left);
inline constexpr MachineLeft kAllLeft{true, true, true, true};

inline constexpr uint32_t kMachineStepBase = 0x5500;
inline constexpr uint32_t kUninstallLimitMs = 180'000;
uint32_t machine_left_exit_code(const MachineLeft& left);
// The flags of an exit code of the elevated step: anything not 0x5500 to 0x550F is all four.
MachineLeft machine_left_from_exit_code(uint32_t code);
// In the order Program, LogonTask, FirewallRule, ElevatedState.
std::vector<ui::Leftover> machine_leftovers(const MachineLeft& left);
// "[LogonTask, Program]"
std::string leftovers_text(const std::vector<ui::Leftover>& leftovers);

// cmd.exe's arguments that remove the per-user folder about two seconds from now; none when the
// folder's text holds '"' or '%'.
std::optional<std::string> user_folder_removal_arguments(std::string_view folder);
// cmd.exe's arguments that try to remove the whole-PC folder every second, 600 times; none when
// the folder's text holds '"', '%', '&' or '^'.
std::optional<std::string> machine_folder_removal_arguments(std::string_view folder);
// "uninstall --quiet --machine-step --for-user {} --keep-pid {}", the SID quoted.
std::string machine_step_parameters(std::string_view sid, uint32_t pid);

// The administrator's part (elevated): never fails as a whole.
MachineLeft uninstall_machine_part(std::span<const uint32_t> kept);
// The elevated step's exit code; for an account other than `for_user` (a SID; empty when this
// process was not started for another one) nothing is changed and everything counts as left.
uint32_t uninstall_machine_part_outcome(std::span<const uint32_t> kept, std::string_view for_user);

// Asks the hub to take this PC off its list and prints how that went; never fails.
void unregister_from_server(const std::string& server,
                            const std::string& token,
                            const std::string& name);

// Whether the firewall rule for `program` stays.
bool delete_firewall_rule_elevated(const std::filesystem::path& program, bool quiet);

// The per-user data folders of the earlier and of the current layout; never fails.
void remove_old_data_folders();

// The whole uninstall; `unregister` is called at most once. Throws Error.
void uninstall_run(bool quiet, const std::function<void()>& unregister);

}  // namespace kestrovan::install
