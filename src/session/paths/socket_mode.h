// SocketMode: how one UDP socket of WebRTC's is made. Native is the WebRTC layer's own socket,
// bound to this PC's address, with ICMP reports switched off; the other modes are the fallbacks
// the socket matrix tries when the server's answers do not reach native sockets.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "session/paths/paths_log.h"

namespace kestrovan::session {

struct SocketMode {
  bool wildcard = false;      // bound to 0.0.0.0 or [::] instead of this PC's own address
  bool plain = false;         // the task runtime's plain socket instead of WebRTC's batching one
  bool icmp_reports = false;  // ICMP error reports stay switched on
  bool operator==(const SocketMode&) const = default;
  bool is_native() const { return !wildcard && !plain && !icmp_reports; }
};

// The five modes the matrix asks from, in the order of its results text.
inline constexpr std::array<SocketMode, 5> kMatrixModes = {
    SocketMode{},
    SocketMode{.plain = true},
    SocketMode{.wildcard = true},
    SocketMode{.wildcard = true, .plain = true},
    SocketMode{.icmp_reports = true},
};

// "native", "plain", "wildcard", "plain wildcard", each with or without " +icmp".
std::string socket_mode_text(SocketMode mode);
// "SocketMode { wildcard: false, plain: true, icmp_reports: false }".
std::string socket_mode_debug(SocketMode mode);

}  // namespace kestrovan::session
