// The log target of the server link's agent-side records.
#pragma once

#include <string_view>

namespace kestrovan::hub {

inline constexpr std::string_view kAgentTarget = "kestrovan_streamer::agent";

}  // namespace kestrovan::hub
