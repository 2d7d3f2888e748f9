// The log target of the viewer session's network paths (socket modes, UDP checks, the UDP plan,
// the TURN-over-TCP bridge): the session's own, so that their lines read as the session's.
#pragma once

namespace kestrovan::session {

inline constexpr char kSessionPathsLogTarget[] = "kestrovan_streamer::session";

}  // namespace kestrovan::session
