// The relay over TCP while a session runs. The session's UDP plan may already have started
// TURN-over-TCP bridges beside UDP; here the session loop watches whether its own WebRTC sockets
// hear anything over UDP. When they stay silent for 4 s it starts bridges in the middle of the
// session and moves the connection onto them with an ICE restart; when nothing connects at all it
// ends the session with a verdict on who holds UDP back; once connected it keeps the bridges only
// when the connection runs through them.
//
// Everything here runs on the session loop's task; the launcher probe and the look for security
// software run on threads of their own and are awaited.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "hub/session_stats.h"
#include "hub/status_board.h"
#include "platform/clock.h"
#include "protocol/hub_messages.h"
#include "protocol/uuid.h"
#include "session/paths/ice_servers_target.h"
#include "session/paths/udp_plan.h"

namespace kestrovan::session {

inline constexpr std::chrono::seconds kRelayFallbackAfter{4};
inline constexpr std::chrono::seconds kUdpVerdictAfter{12};
// After a fall-back the verdict waits at least this long, for the bridges to get an allocation.
inline constexpr std::chrono::seconds kUdpVerdictAfterFallback{8};
inline constexpr std::chrono::seconds kBridgeCheckAfter{5};
// The bridge check's timer before any connection: far enough not to matter.
inline constexpr std::chrono::seconds kBridgeCheckIdle{3600};

// The verdict texts.
inline constexpr std::string_view kServerAnswersUdpText = "the server answers over UDP";
std::string_view udp_verdict_text(hub::ProbeVerdict verdict);

hub::ProbeVerdict probe_verdict_of(LauncherVerdict verdict);

// For each bridge its relays ("turn:h:p" or "turns:h:p") joined by " or ", the bridges by ", ".
std::string bridges_relay_text(const std::vector<std::vector<TcpRelay>>& relays_per_bridge);
std::string bridges_relay_text(const std::vector<TurnTcpBridge>& bridges);

// Whether a relay candidate's server URL is one of the plan's bridges: the URL without its
// "turn:" or "turns:" and from its "?" on must be the socket address of a bridge (a host name
// never is).
bool relay_via_bridge(const std::vector<SocketAddress>& bridge_locals, std::string_view url);
bool relay_via_bridge(const UdpPathPlan& plan, std::string_view url);

// Whether a fall-back has anything to move away from: some ICE server URL that is not a bridge.
bool fallback_possible(const std::vector<protocol::IceServer>& servers,
                       const std::vector<std::string>& bridge_urls);
bool fallback_possible(const UdpPathPlan& plan);

// A candidate line's address and port as "address port" (its fifth and sixth fields); none for
// a shorter line.
std::optional<std::string> candidate_address_text(std::string_view line);

// What the relay decisions call on outside the session; tests put their own.
struct TcpRelayServices {
  std::function<Result<TurnTcpBridge, Error>(std::vector<TcpRelay>)> start_bridge;
  // Blocking; run on a thread of their own.
  std::function<LauncherVerdict(SocketAddress)> launcher_probe;
  std::function<hub::SecurityFindings(hub::ProbeVerdict)> detect_security_software;
  std::function<void(SocketMode, platform::SteadyTime)> note_udp_unanswered;
  std::function<void(bool)> status_set_udp_blocked;
  std::function<void(hub::SecurityFindings)> status_set_udp_verdict;

  // The program's own: real bridges (start delay 0), the launcher, the platform's look for
  // security software, the remembered UDP state and the status board.
  static TcpRelayServices standard();
};

// The launcher probe running on its own thread; the loop looks whether it has finished.
class ProbeTask {
 public:
  static std::shared_ptr<ProbeTask> start(std::function<LauncherVerdict(SocketAddress)> probe,
                                          SocketAddress server);
  // None while it runs; unknown when it failed.
  std::optional<hub::ProbeVerdict> finished() const;

 private:
  mutable std::mutex mutex_;
  std::optional<hub::ProbeVerdict> verdict_;  // guarded by mutex_
};

// The loop's relay state.
struct TcpRelayState {
  bool relay_fallback_armed = false;
  bool udp_answered = false;
  bool tcp_relay_in_use = false;
  bool bridge_check_armed = false;
  bool pending_restart = false;
  hub::ProbeVerdict probe_verdict = hub::ProbeVerdict::Unknown;
  std::shared_ptr<ProbeTask> probe_task;
  platform::SteadyTime fallback_at{};
  platform::SteadyTime verdict_at{};
  platform::SteadyTime bridge_check_at{};
};

struct TcpRelayContext {
  UdpPathPlan* plan = nullptr;
  TcpRelayState* state = nullptr;
  const TcpRelayServices* services = nullptr;
  std::vector<protocol::IceServer> request_servers;  // the session request's, as the hub gave them
  protocol::Uuid session_id;
};

// At loop start: arms the fall-back and its timers, starts the probe for an unanswered server.
void tcp_relay_start(TcpRelayContext& ctx, platform::SteadyTime now);

// The launcher probe's branch: true when it finished (its verdict is kept).
bool tcp_relay_probe_finished(TcpRelayContext& ctx);

// Branch conditions.
bool fallback_polled(const TcpRelayContext& ctx, bool connected_once);
bool udp_verdict_polled(const TcpRelayContext& ctx, bool connected_once);

// The 4 s fall-back. Its answer says what the session does with its connection afterwards.
enum class FallbackNext : uint8_t {
  Nothing,
  RelayRestart,  // the caller starts the relay restart now
};
boost::asio::awaitable<FallbackNext> tcp_relay_fallback(TcpRelayContext& ctx,
                                                        IceServersTarget& peer,
                                                        bool connected_once,
                                                        bool answer_applied,
                                                        bool restarts_enabled,
                                                        platform::SteadyTime now);

// The warning for a session whose viewer takes no restarts after a fall-back.
void tcp_relay_no_restart_warning(const TcpRelayContext& ctx);

// The 12 s verdict: looks for what holds UDP back, tells the status board and gives the reason
// the session ends with.
boost::asio::awaitable<std::string> tcp_relay_udp_verdict(TcpRelayContext& ctx);

// A relay candidate of this PC: noted as an address of the relay over TCP when it came through a
// bridge, else it counts as an answer over UDP.
void tcp_relay_candidate(TcpRelayContext& ctx, std::string_view line, std::string_view url);

// The connected state, with the selected pair's local candidate when there is one; arms the
// bridge check when the connection does not use the bridges.
void tcp_relay_connected(TcpRelayContext& ctx,
                         const std::optional<hub::LocalCandidate>& local,
                         platform::SteadyTime now);
// The bridge check, with the local candidate read again.
void tcp_relay_bridge_check(TcpRelayContext& ctx, const std::optional<hub::LocalCandidate>& local);

}  // namespace kestrovan::session
