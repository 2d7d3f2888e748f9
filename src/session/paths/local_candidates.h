// The extra candidate of a session that holds the fixed UDP port: when the router mapped the
// fixed port's socket to another public port, the public address with the fixed port is offered
// as well, for a phone that comes in through a forward of that port on the router.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "protocol/uuid.h"
#include "base/socket_address.h"
#include "webrtc/transport/transport_types.h"

namespace kestrovan::session {

// Whether a candidate line is the server-reflexive candidate of the fixed port's socket: UDP,
// "typ srflx", raddr the fixed address and rport the fixed port.
bool is_fixed_port_srflx(std::string_view candidate, const SocketAddress& fixed);

// The extra candidate for a gathered one of the fixed port's socket (foundation + "f", the
// public address in its canonical form, the fixed port), or none when the router kept the port,
// the line is no such candidate or cannot be read. Logs the private/shared-address warning.
std::optional<webrtc::RTCIceCandidateInit> fixed_port_extra_candidate(
    const webrtc::RTCIceCandidateInit& gathered,
    const SocketAddress& fixed,
    const protocol::Uuid& session_id);

// Sends the extra candidate (when there is one) before the gathered one goes out, and keeps it
// in `restart_candidates` when the session keeps one. The result is the send's: false when the
// signalling sender no longer takes messages.
using SendCandidate = std::function<bool(const webrtc::RTCIceCandidateInit&)>;
bool session_local_candidates(const webrtc::RTCIceCandidateInit& gathered,
                              const SocketAddress& fixed,
                              std::vector<webrtc::RTCIceCandidateInit>* restart_candidates,
                              const SendCandidate& send,
                              const protocol::Uuid& session_id);

}  // namespace kestrovan::session
