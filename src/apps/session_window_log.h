// The log target of the window work a viewer session does through apps (following the app's
// window, the wait for a window that replaces it, the take): the session's own, so that those lines
// read as the session's.
#pragma once

namespace kestrovan::apps {

inline constexpr char kSessionWindowLogTarget[] = "kestrovan_streamer::session";

}  // namespace kestrovan::apps
