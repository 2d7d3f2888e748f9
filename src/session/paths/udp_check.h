// The small network checks the session's UDP decisions rest on, all STUN Binding requests
// (RFC 5389) to the STUN server of the session's ICE servers, and the texts logs use instead of
// addresses:
//  - resolve_stun_ipv4: the STUN server's first IPv4 address;
//  - udp_stun_check: the session's own check, from one plain socket that is not made the WebRTC
//    way, asking the server for up to 3 s;
//  - launcher_udp_probe: the same question asked by the launcher program, whose traffic security
//    software may treat differently;
//  - address_class_name, candidate_summary: the kind of an address, never the address.
// Everything here but the texts blocks (sockets with read time-outs, the resolver, a child
// process): callers run it on the runtime's blocking pool (runtime/blocking.h) and await it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "rtc/stun_message.h"
#include "runtime/runtime.h"
#include "session/paths/socket_mode.h"

namespace kestrovan::session {


inline constexpr size_t kBindingRequestSize = 20;

// Type 0x0001, length 0, the magic cookie, the transaction id.
Bytes stun_binding_request(const rtc::TransactionId& id);
// At least 20 bytes, a Binding success (0x0101) or error (0x0111) response, the magic cookie and
// this transaction id. Attributes are not read.
bool is_stun_binding_answer(ByteSpan datagram, const rtc::TransactionId& id);
// Twelve unpredictable bytes; none when the random source fails.
std::optional<rtc::TransactionId> new_transaction_id();

struct UdpCheckResult {
  SocketAddress server;
  bool answered = false;
  bool operator==(const UdpCheckResult&) const = default;
};

// The own check's timing: 3 s in all, the request again after each 500 ms without answer. Tests
// of its shape pass shorter ones.
struct UdpCheckTiming {
  std::chrono::milliseconds deadline{3000};
  std::chrono::milliseconds resend{500};
};

// "host:port" (an IPv6 host in brackets) to the first IPv4 address the system resolver gives;
// none on a resolution error or when it gives only IPv6. Errors are not logged.
std::optional<SocketAddress> resolve_stun_ipv4(std::string_view host_port);
// The same, logging a resolution error at debug.
std::optional<SocketAddress> resolve_first_ipv4(std::string_view host_port);
// A UDP socket bound to the first address of `text`, in resolver order, that binds.
Result<runtime::SocketFd, std::string> try_each_resolved_address(std::string_view text);

// Answered or not, from a socket on 0.0.0.0 (or [::]) port 0; an error when the socket cannot be
// bound or configured. Only a datagram from exactly the server's address and port counts.
Result<bool, std::string> udp_check_sockets(const SocketAddress& server,
                                            UdpCheckTiming timing = {});
// Resolution, then udp_check_sockets; none when the check could not run.
std::optional<UdpCheckResult> udp_check_server(std::string_view stun_text,
                                               UdpCheckTiming timing = {});
// The test form of KESTROVAN_TEST_UDP_UNANSWERED=1: the real server's address, and the answer of
// a loopback port nobody reads.
std::optional<UdpCheckResult> udp_check_loopback_unanswered(std::string_view stun_text,
                                                            UdpCheckTiming timing = {});
// The session's own check: logs its result and notes an unanswered one in the remembered state
// (with `hint`, the mode the session's sockets are made in).
std::optional<UdpCheckResult> udp_stun_check(std::string_view stun_text,
                                             std::string_view session_id,
                                             bool test_flag,
                                             SocketMode hint,
                                             UdpCheckTiming timing = {});

enum class LauncherVerdict : uint8_t { NotAnswered, Answered, Unknown };

// The launcher beside the program file, started hidden with "--udp-probe" and the address, with
// no standard handles; asked every 50 ms whether it has ended, killed and reaped at 5 s. Exit 0
// is answered, 3 not answered, anything else (and a missing launcher) unknown.
LauncherVerdict launcher_udp_probe(const SocketAddress& server);
inline constexpr std::chrono::milliseconds kLauncherPoll{50};
inline constexpr std::chrono::seconds kLauncherLimit{5};

// "private IPv4", "shared (CGNAT) IPv4", "link-local IPv6", ...
std::string_view address_class_name(const IpAddress& address);
// A candidate line as "<type> <transport> <address class>", with " (from a <class> base)" for a
// related address: "srflx udp public IPv4 (from a private IPv4 base)".
std::string candidate_summary(std::string_view line);

// The local address this PC reaches the internet from (a UDP socket on 0.0.0.0 connected to
// 192.0.2.1:9, nothing sent); none when it is unspecified or loopback, or on any failure.
std::optional<IpAddress> outward_local_address();

}  // namespace kestrovan::session
