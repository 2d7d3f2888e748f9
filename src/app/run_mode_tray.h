// The notification icon of run --tray, as the run mode starts it.
#pragma once

#include "hub/run_mode.h"

namespace kestrovan::app {

// Starts the tray with what the run mode hands over; throws Error when it cannot start.
void start_run_mode_tray(const hub::RunModeTrayStart& start);

}  // namespace kestrovan::app
