// The machine root: the folder that holds the simulated Windows machine's files, shared by every
// process of the program and by tests. $KESTROVAN_SIM_ROOT, else
// ${XDG_DATA_HOME:-$HOME/.local/share}/kestrovan/machine.
#pragma once

#include <filesystem>

namespace kestrovan::platform::sim {

// The root folder, created (with its parents) when missing.
std::filesystem::path machine_root();

}  // namespace kestrovan::platform::sim
