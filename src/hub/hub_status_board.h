// The server link's view of the process-wide status board (status_board()).
#pragma once

#include <memory>

#include "hub/hub_status.h"

namespace kestrovan::hub {

std::shared_ptr<HubStatus> make_board_hub_status();

}  // namespace kestrovan::hub
