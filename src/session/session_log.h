// The log target of the viewer session's modules.
#pragma once

namespace kestrovan::session {

inline constexpr char kSessionLogTarget[] = "kestrovan_streamer::session";

}  // namespace kestrovan::session
