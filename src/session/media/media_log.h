// The log target of the viewer session's media (codecs, tracks, interceptors, packetizing, the
// link estimate): the session's own, so that their lines read as the session's.
#pragma once

namespace kestrovan::session {

inline constexpr char kSessionMediaLogTarget[] = "kestrovan_streamer::session";

}  // namespace kestrovan::session
