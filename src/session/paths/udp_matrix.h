// The UDP socket matrix. Some PCs (security software, filtering drivers, odd network stacks) let
// the server's STUN answers reach a plain UDP socket but not the sockets the WebRTC layer makes in
// its native way. The matrix asks the server's STUN service from five sockets at once, one per
// matrix mode, each made exactly as a peer connection's would be, reports its first verdict
// through a one-shot channel (the session waits for it at most 4 s) and always runs to its final
// verdict, which it logs and remembers for the sessions that follow.
//
// Also the process-wide remembered state of the UDP paths: the remembered SocketMode, the note of
// the last session that got no UDP answer, and the time of the last answer, under one mutex that
// is held only to copy values in or out.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "session/paths/socket_mode.h"

namespace kestrovan::session {

enum class ProbeOutcome : uint8_t { Unanswered = 0, Answered = 1, NotAsked = 2 };

struct MatrixProbeResult {
  uint64_t elapsed_ms = 0;  // from the probe's start to its end
  ProbeOutcome outcome = ProbeOutcome::NotAsked;
  SocketMode mode;
  bool operator==(const MatrixProbeResult&) const = default;
};

// The probes' timing: 3 s in all, the request sent again after each 500 ms without answer; a
// non-native answer gives the native probe 1 s more before the early verdict.
inline constexpr std::chrono::seconds kProbeDeadline{3};
inline constexpr std::chrono::milliseconds kProbeResend{500};
inline constexpr std::chrono::seconds kNativeGrace{1};
// The receive buffer of a probe.
inline constexpr size_t kProbeReceiveBuffer = 1500;

// One probe: binds a socket for `mode` (the wildcard address, else `outward` port 0), makes it
// through icmp_proof_runtime and asks `server` for up to 3 s.
runtime::Future<MatrixProbeResult> udp_matrix_bind(SocketAddress server,
                                                  std::optional<IpAddress> outward,
                                                  SocketMode mode);

// The matrix task; run detached. `verdict` gets the first verdict reached, or is closed empty.
runtime::Task udp_matrix_check(SocketAddress server,
                              std::string session_id,
                              std::optional<IpAddress> outward,
                              runtime::ChannelSender<SocketMode> verdict);

// The mode the results so far point to; none while undecided. Final results always decide.
std::optional<SocketMode> socket_mode_verdict(std::span<const MatrixProbeResult> results,
                                              bool wait_ran_out,
                                              bool final);

// "native: answered in 3 ms, plain: unanswered, wildcard: not asked, ..." over the five modes,
// "?" for a probe without result.
std::string matrix_results_text(std::span<const MatrixProbeResult> results);

// The remembered state. The instants are the platform clock's.
SocketMode remembered_socket_mode();  // native when none
std::optional<SocketMode> remembered_socket_mode_raw();
// A native verdict stores none: a PC where native sockets work has no remembered mode.
void remember_socket_mode(SocketMode mode);
// Whether a session with exactly this mode got no UDP answer at most 600 s ago.
bool recently_unanswered(SocketMode mode);
// Notes (at, mode) unless an answer was noted after `at`.
void note_udp_unanswered(SocketMode mode, platform::SteadyTime at);
void note_udp_answered();
// Tests: back to the state at process start.
void forget_udp_state_for_testing();

inline constexpr std::chrono::seconds kUnansweredLately{600};

}  // namespace kestrovan::session
