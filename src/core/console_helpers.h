// Helpers over this process's console: leaving it when alone on it, and virtual-terminal output.
#pragma once

namespace kestrovan::core {

// Detaches from the console when this process is the only one attached to it.
void free_console_if_alone();
// Switches virtual-terminal processing on for standard output; whether it is on now.
bool enable_virtual_terminal_output();

}  // namespace kestrovan::core
