// Helpers around starting another program from ours: recognising a live console window, handing
// the foreground right to the program just started, and the check that every raw handle the
// system gives back passes. Stateless; any thread.
#pragma once

#include <cstdint>

#include "platform/desktop.h"
#include "platform/outcome.h"

namespace kestrovan::platform {

// IsWindow accepts the handle and its class is a console's ("ConsoleWindowClass" or
// "PseudoConsoleWindow").
bool is_live_console_window(WindowId w);

// Called right after starting a program whose window should come to the front: one synthetic
// mouse move by (0, 0), then AllowSetForegroundWindow(ASFW_ANY). A refusal is logged at debug.
void hand_foreground_to_started_program();

// A raw handle as the system returned it; the error "invalid Windows handle" (code 6,
// ERROR_INVALID_HANDLE) for 0 and for INVALID_HANDLE_VALUE (-1).
Outcome<uint64_t> handle_from_raw(uint64_t raw);

}  // namespace kestrovan::platform
