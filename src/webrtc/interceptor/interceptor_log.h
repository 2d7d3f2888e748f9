// Log target of the stack's interceptors.
#pragma once

namespace kestrovan::webrtc {
inline constexpr char kInterceptorLogTarget[] = "kestrovan_streamer::webrtc::interceptor";
}  // namespace kestrovan::webrtc
