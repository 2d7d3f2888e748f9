// The services of this build, for the two mains only.
#pragma once

#include <memory>

#include "platform/services.h"

namespace kestrovan::platform {

// The Linux counterparts and the simulated machine on the machine root.
std::unique_ptr<Services> make_host_services();
// What the launcher needs: clock, processes, machine and network.
std::unique_ptr<Services> make_launcher_services();

}  // namespace kestrovan::platform
