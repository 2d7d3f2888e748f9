// The install steps an update or a move of the agent takes, handed to the server link's
// replacement: putting the old program back, the lock service of the whole-PC install, and the
// per-user install's entries.
#pragma once

#include "hub/update_replace.h"

namespace kestrovan::install {

hub::UpdateInstallSteps update_install_steps();

}  // namespace kestrovan::install
