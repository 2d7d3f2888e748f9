// The notification icon of run --tray, as the run mode starts it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "hub/run_mode.h"

namespace kestrovan::app {

// Starts the tray with what the run mode hands over, and the menu's line about the fixed UDP
// port (Korean when asked; none while no port is set) when given; throws Error when it cannot
// start.
void start_run_mode_tray(
    const hub::RunModeTrayStart& start,
    std::function<std::optional<std::string>(bool korean)> fixed_port_line = nullptr);

}  // namespace kestrovan::app
