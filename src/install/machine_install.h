// The whole-PC install: the steps under Program Files with the lock service, the logon task, the
// machine's Apps & features entry and the firewall rule; the administrator's part run elevated as
// `machine-setup` and read back from its exit code; the clean-up of a per-user install beside it;
// and the start and repair of the logon task.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "core/ui_lang.h"
#include "install/logon_task.h"
#include "state/streamer_config.h"
#include "ui/install_failures.h"
#include "ui/notices.h"
#include "ui/setup_pages.h"

namespace kestrovan::install {

// What the whole-PC steps achieved: none for a step that worked, else why it failed.
struct MachineSteps {
  std::optional<ui::FailureKind> autostart;
  std::optional<ui::FailureKind> listed;
  bool firewall = false;
  bool started = false;
  bool operator==(const MachineSteps&) const = default;
};
// "MachineSteps { autostart: Ok, listed: Err(Denied), firewall: true, started: true }"
std::string machine_steps_text(const MachineSteps& steps);

struct AdminPartDone {
  MachineSteps steps;
  bool operator==(const AdminPartDone&) const = default;
};
struct AdminPartFailed {
  uint32_t code = 0;
  bool operator==(const AdminPartFailed&) const = default;
};
struct AdminPartOtherUser {
  bool operator==(const AdminPartOtherUser&) const = default;
};
using AdminPartOutcome = std::variant<AdminPartDone, AdminPartFailed, AdminPartOtherUser>;
std::string admin_part_outcome_text(const AdminPartOutcome& outcome);

inline constexpr uint32_t kMachineSetupOtherUser = 0x4f80;
inline constexpr uint32_t kMachineSetupFailed = 1;
inline constexpr uint32_t kMachineSetupDone = 0x4f00;
inline constexpr uint32_t kMachineSetupLimitMs = 180'000;

uint32_t machine_setup_exit_code(const MachineSteps& steps);
AdminPartOutcome admin_part_outcome(uint32_t code);

// "machine-setup --server {} --for-user {} --keep-pid {}", the texts quoted.
std::string machine_setup_parameters(std::string_view server, std::string_view sid, uint32_t pid);

Result<AdminPartOutcome, Error> run_machine_setup_elevated(const std::filesystem::path& program,
                                                           std::string_view server,
                                                           std::string_view sid);

// The `machine-setup` command: its exit code.
uint32_t machine_setup(std::string_view server,
                       std::string_view for_user,
                       std::span<const uint32_t> kept);

Result<MachineSteps, ui::InstallError> install_whole_pc(std::string_view server,
                                                        std::span<const uint32_t> kept);

ui::InstallReport remove_user_install_beside_machine(
    std::string_view server,
    const MachineSteps& steps,
    const std::optional<state::StreamerConfig>& existing,
    bool through_uac);

using FailureTextFunction = std::function<std::string_view(ui::FailureKind, core::UiLang)>;
std::string machine_step_failure_text(std::string_view what,
                                      const std::filesystem::path& log_path,
                                      ui::FailureKind kind,
                                      const FailureTextFunction& text);

bool start_logon_task_now();
bool repair_logon_task(std::string_view server);
ui::Notice notice_missing_logon_task(TaskStartOutcome outcome);

}  // namespace kestrovan::install
