// The `console-mode` subcommand: a short-lived copy of this program that changes the input mode
// of another process's console (QuickEdit off while a console program is streamed, the earlier
// mode back afterwards), and the tests of console windows that the typing loop uses.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "core/cli.h"
#include "platform/desktop.h"

namespace kestrovan::core {

// The mode with QuickEdit off: (mode AND NOT 0x00C0) OR 0x0080; all other bits kept.
uint32_t quick_edit_off_mode(uint32_t mode);

// Attaches to the console of `options.pid` (or of its parent), sets its input mode and, with
// `hold_quick_edit_off`, keeps QuickEdit off until standard input ends. Returns the mode the
// console had before; throws an Error whose chain names the step that failed.
uint32_t console_mode_command(const cmd::ConsoleMode& options);

// The foreground window (none when there is none) and whether it is a classic console window.
std::pair<bool, std::optional<platform::WindowId>> foreground_console_window();

}  // namespace kestrovan::core
