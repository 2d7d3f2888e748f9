// The notification icon of run --tray, as the run mode starts it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "hub/pairing.h"
#include "hub/run_mode.h"
#include "hub/run_start_checks.h"

namespace kestrovan::app {

// Starts the tray with what the run mode hands over, and the menu's line about the fixed UDP
// port (Korean when asked; none while no port is set) when given; throws Error when it cannot
// start.
void start_run_mode_tray(
    const hub::RunModeTrayStart& start,
    std::function<std::optional<std::string>(bool korean)> fixed_port_line = nullptr);

// The pairing's question through the tray: it only forwards to the tray's asker.
hub::PairingAsker tray_pair_confirm();

// The start checks' notice in the notification area, and the logon task set up again on a click.
hub::LogonTaskNotice run_mode_logon_task_notice();

}  // namespace kestrovan::app
