// The session's UDP plan: before its peer connection exists, a session decides in one operation
// how WebRTC's UDP sockets are made (the socket matrix's verdict or the remembered mode), whether
// the server's STUN answers this PC over UDP at all (the own check), and which ICE servers the
// WebRTC layer gets. That layer relays over UDP TURN only, so TURN URLs over TCP or TLS are taken
// out; when a relay over TCP is wanted, a TURN-over-TCP bridge takes their place.
//
// session_udp_check runs on the session's task; its blocking work runs on threads of its own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "protocol/hub_messages.h"
#include "session/paths/fixed_port.h"
#include "session/paths/socket_mode.h"
#include "session/paths/turn_tcp.h"
#include "session/paths/udp_check.h"

namespace kestrovan::session {

// What the caller prepared.
struct UdpCheckInputs {
  std::optional<SocketAddress> stun_address;  // the STUN server's first IPv4 address
  protocol::IceConfig ice;
  std::string session_id;
  SocketMode mode_hint;  // the remembered mode, native when none
  bool unanswered_lately = false;
  bool relay_from_start = false;
};

// The inputs from the remembered state (read once) and the environment.
UdpCheckInputs udp_check_inputs(std::optional<SocketAddress> stun_address,
                                protocol::IceConfig ice,
                                std::string session_id);

struct UdpPathPlan {
  std::vector<protocol::IceServer> ice_servers;
  bool relay_only = false;             // the session's, unchanged
  std::vector<TurnTcpBridge> bridges;  // in ICE-server order
  // Filled later: by the session loop ("address port" texts of relays got through a bridge), by
  // the fixed-port step of negotiation, and the STUN address by negotiation.
  std::vector<std::string> bridge_addresses;
  std::optional<FixedPortHold> fixed_port;
  std::optional<SocketAddress> stun_address;
  platform::SteadyTime started_at{};
  std::optional<SocketAddress> unanswered_server;
  bool relay_announced = false;
  bool bridges_closed = false;
  SocketMode socket_mode;
};

// The first "stun:" URL of the servers as host:port (":3478" added when it names no port).
std::optional<std::string> stun_target_from_ice(const std::vector<protocol::IceServer>& servers);

// KESTROVAN_TCP_RELAY_FROM_START: only "0" turns the relay from the start off.
bool tcp_relay_from_start_env();
bool relay_from_start(bool has_stun_address, bool unanswered_lately, bool from_start_env);
// KESTROVAN_TEST_UDP_UNANSWERED is exactly "1".
bool udp_unanswered_test_flag();

// A TURN URL over TCP ("turn:...?transport=tcp" in any case, port 3478 by default) or TLS
// ("turns:", 5349); none for any other URL, also one with a bad port or an empty host.
std::optional<TcpRelay> tcp_relay_of_url(std::string_view url);
// The test flag's form of a kept URL: its scheme, ":127.0.0.1:9" and its query.
std::string unanswered_test_url(std::string_view url);

// Starts a bridge for one server's relays and gives its url (it keeps the bridge itself).
using BridgeStart =
    std::function<Result<std::string, Error>(std::vector<TcpRelay> relays, runtime::Duration delay)>;
// Steps 7 and 8 of the plan: each server's TCP and TLS URLs out, a bridge url in their first
// place when a bridge is wanted, empty servers removed. The relays of each bridged server, in
// bridge order, go to `bridged`.
std::vector<protocol::IceServer> rewrite_ice_servers(
    const std::vector<protocol::IceServer>& servers,
    bool bridge_wanted,
    bool test_flag,
    runtime::Duration delay,
    const BridgeStart& start,
    std::string_view session_id,
    std::vector<std::vector<TcpRelay>>& bridged);

// The decision line; none when there is nothing to say.
struct DecisionLine {
  log::Level level;
  std::string text;
  bool operator==(const DecisionLine&) const = default;
};
std::optional<DecisionLine> udp_decision_line(bool unanswered_lately,
                                              bool unanswered,
                                              const std::vector<std::vector<TcpRelay>>& bridged);

// The plan. Never fails: every failure inside ends in a logged fallback. `runtime` (the WebRTC
// layer's default when none) runs the matrix and the bridges.
runtime::Future<UdpPathPlan> session_udp_check(
    UdpCheckInputs inputs,
    std::shared_ptr<runtime::AsyncRuntime> runtime = nullptr);

inline constexpr std::chrono::seconds kMatrixVerdictWait{4};
inline constexpr std::chrono::milliseconds kBridgeStartDelay{250};

}  // namespace kestrovan::session
