// The `setup` command: the choice between the whole-PC and the per-user install, the questions
// of the setup window, the install itself and the pages that follow it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "install/elevation.h"
#include "state/streamer_config.h"
#include "ui/install_failures.h"
#include "ui/setup_pages.h"

namespace kestrovan::install {

std::string_view elevation_state_name(ElevationState state);  // "Limited", ...

struct MachinePlan {
  bool ask_uac = false;
  bool operator==(const MachinePlan&) const = default;
};
struct PerUserPlan {
  ui::AdminAppsLimit reason = ui::AdminAppsLimit::Asked;
  bool operator==(const PerUserPlan&) const = default;
};
struct RefusePlan {
  ui::QuietInstallRefusal refusal = ui::QuietInstallRefusal::QuietNeedsAdmin;
  bool operator==(const RefusePlan&) const = default;
};
using InstallPlan = std::variant<MachinePlan, PerUserPlan, RefusePlan>;

// "Machine { ask_uac: true }", "PerUser(Asked)", "Refuse(System)".
std::string install_plan_text(const InstallPlan& plan);

InstallPlan choose_install_plan(ElevationState state,
                                bool per_user,
                                bool quiet,
                                bool machine_installed);

struct InstallCancelled {};
struct InstallFailed {
  ui::InstallError error;
};
struct InstallDone {
  ui::InstallReport report;
};
using InstallOutcome = std::variant<InstallCancelled, InstallFailed, InstallDone>;

// The pairing this user had before the install: the profile's, else the one moved to the
// administrators' folder.
std::optional<state::StreamerConfig> existing_pairing();

InstallOutcome install_run(std::string_view server, bool quiet, bool per_user);

// The `setup` command: throws the install's error (after showing it, unless quiet).
void run_setup(std::string_view server, bool quiet, bool per_user);

// The uninstall's question: true to go on.
bool confirm_uninstall(bool quiet);

}  // namespace kestrovan::install
