#include "install/setup_flow.h"

#include <gtest/gtest.h>

#include "install/machine_install.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::install {
namespace {

using ui::AdminAppsLimit;
using ui::FailureKind;
using ui::QuietInstallRefusal;

TEST(MachineSetupCodes, TheExitCodeTable) {
  EXPECT_EQ(machine_setup_exit_code({std::nullopt, std::nullopt, true, true}), 0x4f0fu);
  const MachineSteps listing_denied{std::nullopt, FailureKind::Denied, true, true};
  EXPECT_EQ(machine_setup_exit_code(listing_denied), 0x204f0du);
  EXPECT_EQ(admin_part_outcome(0x204f0d), AdminPartOutcome(AdminPartDone{listing_denied}));
  EXPECT_EQ(admin_part_outcome(0x4f0f),
            AdminPartOutcome(AdminPartDone{{std::nullopt, std::nullopt, true, true}}));
  // Unknown is written as 0, and a nibble of 0 or above 5 reads as Unknown.
  const MachineSteps unknown{FailureKind::Unknown, FailureKind::Damaged, false, false};
  EXPECT_EQ(machine_setup_exit_code(unknown), 0x4f00u | (5u << 20));
  EXPECT_EQ(
      admin_part_outcome(0x4f00),
      AdminPartOutcome(AdminPartDone{{FailureKind::Unknown, FailureKind::Unknown, false, false}}));
  EXPECT_EQ(
      admin_part_outcome(0x4f00 | (9u << 16) | (1u << 20)),
      AdminPartOutcome(AdminPartDone{{FailureKind::Unknown, FailureKind::Exists, false, false}}));
  EXPECT_EQ(admin_part_outcome(0x4f80), AdminPartOutcome(AdminPartOtherUser{}));
  for (const uint32_t failed : {1u, 0u, 259u, 0x4f10u, 0x1004f0fu})
    EXPECT_EQ(admin_part_outcome(failed), AdminPartOutcome(AdminPartFailed{failed})) << failed;
  EXPECT_EQ(machine_steps_text(listing_denied),
            "MachineSteps { autostart: Ok, listed: Err(Denied), firewall: true, started: true }");
}

TEST(MachineSetupCodes, TheElevatedCommandLine) {
  EXPECT_EQ(
      machine_setup_parameters("https://hub.test", "S-1-5-21-1-2-3-1001", 4120),
      "machine-setup --server https://hub.test --for-user S-1-5-21-1-2-3-1001 --keep-pid 4120");
  EXPECT_EQ(machine_setup_parameters("https://hub.test/a b", "S-1", 7),
            "machine-setup --server \"https://hub.test/a b\" --for-user S-1 --keep-pid 7");
}

TEST(SetupPlan, TheFirstRowThatHoldsDecides) {
  using S = ElevationState;
  struct Row {
    S state;
    bool per_user, quiet, machine;
    std::string plan;
  };
  const Row rows[] = {
      {S::System, true, true, true, "Refuse(System)"},
      {S::System, false, false, false, "Refuse(System)"},
      {S::Full, true, false, true, "Refuse(PerUserBesideMachine)"},
      {S::Limited, true, true, false, "PerUser(Asked)"},
      {S::Full, false, true, true, "Machine { ask_uac: false }"},
      {S::Limited, false, true, false, "Refuse(QuietNeedsAdmin)"},
      {S::Standard, false, true, false, "Refuse(QuietNeedsAdmin)"},
      {S::Limited, false, false, true, "Machine { ask_uac: true }"},
      {S::Standard, false, false, true, "Refuse(MachineNeedsAdmin)"},
      {S::Standard, false, false, false, "PerUser(StandardUser)"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(
        install_plan_text(choose_install_plan(row.state, row.per_user, row.quiet, row.machine)),
        row.plan)
        << elevation_state_name(row.state) << row.per_user << row.quiet << row.machine;
  }
  EXPECT_EQ(choose_install_plan(S::Standard, false, false, false),
            InstallPlan(PerUserPlan{AdminAppsLimit::StandardUser}));
  EXPECT_EQ(choose_install_plan(S::Limited, false, true, false),
            InstallPlan(RefusePlan{QuietInstallRefusal::QuietNeedsAdmin}));
}

// The start checks' notice names the whole-PC program when the task is there but its streamer is
// not; a missing task has a notice of its own.
TEST(LogonTaskRepair, NoticeNamesTheInstalledProgram) {
  platform::sim::TestMachine m;
  ::setenv("KESTROVAN_LANG", "en", 1);
  const ui::Notice missing = notice_missing_logon_task(task_start::Missing{});
  const ui::Notice ended = notice_missing_logon_task(task_start::Ended{1});
  EXPECT_EQ(missing.title, ended.title);
  EXPECT_NE(missing.text, ended.text);
  EXPECT_NE(
      ended.text.find(
          (m.root() / "drive_c" / "Program Files" / "Kestrovan" / "KestrovanAgent.exe").string()),
      std::string::npos)
      << ended.text;
  ::unsetenv("KESTROVAN_LANG");
}

}  // namespace
}  // namespace kestrovan::install
