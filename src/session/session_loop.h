// The session loop: publishes the tracks and the "input" channel, sends the offer, then waits on
// the session's sources (the hub's commands, the connection's events, its timers) until the
// session ends, and says how. One task on the session's executor; only one source is handled at
// a time, and the order in which the sources are looked at rotates from a random start on every
// look, so that a busy source cannot starve the others.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "apps/window_follow.h"
#include "base/socket_address.h"
#include "hub/hub_outbox.h"
#include "hub/session_stats.h"
#include "media/input_thread.h"
#include "platform/clock.h"
#include "protocol/uuid.h"
#include "session/ice_restart.h"
#include "session/lock_watch.h"
#include "session/media/bandwidth.h"
#include "session/paths/tcp_relay.h"
#include "session/paths/udp_plan.h"
#include "session/session_command.h"
#include "session/session_peer.h"
#include "session/session_streaming.h"
#include "session/session_task.h"
#include "session/signalling.h"

namespace kestrovan::session {

inline constexpr std::chrono::seconds kConnectDeadline{30};
inline constexpr std::chrono::seconds kKindSampleEvery{5};
inline constexpr std::chrono::seconds kEndLinger{2};

// Status-board path values.
inline constexpr uint8_t kPathDirect = 0;
inline constexpr uint8_t kPathRelayUdp = 1;
inline constexpr uint8_t kPathRelayTcp = 2;

struct SessionLoopInputs {
  protocol::Uuid session_id;
  std::vector<media::VideoCodec> codecs;  // offer order; at least one
  std::shared_ptr<SessionPeer> peer;
  std::shared_ptr<SessionEventQueue> events;
  SessionCommandReceiver* commands = nullptr;
  hub::OutboxSender outbox;
  UdpPathPlan* plan = nullptr;
  // The fixed UDP port's socket address, while the session holds it.
  std::optional<SocketAddress> fixed_address;
  hub::SessionStatsTally* tally = nullptr;
  SessionBinding binding;
  platform::Clock* clock = nullptr;
  // The input thread of the app's window, which the viewer's input goes to; none for a session
  // without a window.
  media::InputThreadHandle* input = nullptr;
  // Not KESTROVAN_NO_ICE_RESTART="1"; also the first offer's ice_restart flag.
  bool restarts_allowed = true;
  // SSRCs and the rotation's start.
  std::function<uint32_t()> random;
  std::function<void(std::optional<uint8_t>)> status_set_path = [](std::optional<uint8_t>) {};
  // Streaming: the link estimate (none: the bitrate stays fixed), the viewport of the request,
  // the window the pipeline captures and the machine's pieces the media side uses.
  std::shared_ptr<LinkEstimateCell> estimate;
  protocol::Viewport viewport;
  platform::WindowId window = 0;
  StreamingServices streaming;
  // The session request's ICE servers as the hub gave them (the relay fall-back bridges them).
  std::vector<protocol::IceServer> request_ice_servers;
  TcpRelayServices relay_services = TcpRelayServices::standard();
  // Following the app's window; none when the session follows no window.
  std::shared_ptr<apps::WindowFollowing> follow;
  // The session's lock view: its checks, its opening and its flags (the loop adds what it tells
  // the viewer and the pipeline); none watches no lock.
  std::optional<LockWatchSteps> lock_watch;
};

// Runs until the session ends: Ended for an End command (Ended(true) when the channel closed),
// Reason for an end of the session's own, Error for an error.
boost::asio::awaitable<NegotiationOutcome> session_loop(SessionLoopInputs inputs);

}  // namespace kestrovan::session
