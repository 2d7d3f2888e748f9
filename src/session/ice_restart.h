// ICE restarts of a running session. When the network under a session changes, the PC (which
// made the first offer) makes a new offer with fresh ICE credentials and the viewer answers it.
// IceRestartTracker decides when a restart starts, when its offer goes out again and when the
// session gives up; ice_restart_offer carries out what a step says on the peer connection and the
// hub outbox. Both are plain state of the session loop and run on its task only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "hub/hub_outbox.h"
#include "platform/clock.h"
#include "protocol/signal_payload.h"
#include "protocol/uuid.h"
#include "runtime/retry_schedule.h"
#include "session/session_peer.h"
#include "session/signalling.h"

namespace kestrovan::session {

// The first restart of a series: this long after the connection went disconnected.
inline constexpr std::chrono::milliseconds kFirstRestartAfter{1500};
// A series gives up this long after it began, later when the viewer asked, never later than the
// hard limit.
inline constexpr std::chrono::seconds kRestartSeriesLimit{40};
inline constexpr std::chrono::seconds kRestartAfterAsk{20};
inline constexpr std::chrono::seconds kRestartHardLimit{90};
// The waits before the next step of a series: 4 s, 8 s, then 10 s.
inline constexpr runtime::RetrySchedule kRestartWaits{std::chrono::seconds(4), 2,
                                                      std::chrono::seconds(10)};

// KESTROVAN_NO_ICE_RESTART is exactly "1": the session takes no part in ICE restarts.
bool no_ice_restart_env();

struct RestartReason {
  enum class Kind : uint8_t {
    Disconnected,
    ViewerAsked,
    LastDidNotConnect,
    IceFailedWhileRestarting,
    UdpUnansweredTcpRelay,
  };
  Kind kind = Kind::Disconnected;
  std::string text;  // what the viewer said (ViewerAsked only)

  std::string display() const;
  friend bool operator==(const RestartReason&, const RestartReason&) = default;
};

namespace restart_step {
struct Start {
  RestartReason reason;
  uint32_t generation = 0;
  friend bool operator==(const Start&, const Start&) = default;
};
struct Resend {
  uint32_t generation = 0;
  friend bool operator==(const Resend&, const Resend&) = default;
};
struct GiveUp {
  std::chrono::nanoseconds elapsed{};
  uint32_t generation = 0;  // of the last offer, for the log
  friend bool operator==(const GiveUp&, const GiveUp&) = default;
};
struct Nothing {
  friend bool operator==(const Nothing&, const Nothing&) = default;
};
}  // namespace restart_step
using RestartStep =
    std::variant<restart_step::Start, restart_step::Resend, restart_step::GiveUp, restart_step::Nothing>;

struct IceRestartTracker {
  std::optional<platform::SteadyTime> unhealthy_since;
  std::optional<platform::SteadyTime> series_start;
  std::optional<platform::SteadyTime> last_offer_at;
  uint32_t offer_generation = 0;
  bool answered = false;
  bool viewer_asked_last = false;
  std::optional<platform::SteadyTime> last_ask_at;
  uint32_t generation_counter = 0;
  uint32_t sends = 0;
  bool enabled = false;

  bool in_series() const { return series_start.has_value(); }
  // Only meaningful in a series.
  platform::SteadyTime restart_deadline() const;
  // Whether the restart tick is looked at.
  bool wants_tick() const { return enabled && (unhealthy_since || series_start); }

  // The bookkeeping every start shares.
  restart_step::Start start(RestartReason reason, platform::SteadyTime now);
};

// The loop's restart values besides the tracker.
struct RestartOffers {
  std::optional<std::string> restart_offer;  // SDP of the restart offer out now
  std::vector<webrtc::RTCIceCandidateInit> generation_candidates;
  std::vector<protocol::signal_payload::Ice> restart_candidates;
};

void restart_disconnected(IceRestartTracker& tracker, platform::SteadyTime now);
// True when a series ended; it logs "connected again" and forgets the series' offer and
// candidates. The caller asks the pipeline for a keyframe then.
bool restart_connected(IceRestartTracker& tracker,
                       RestartOffers& offers,
                       platform::SteadyTime now,
                       const protocol::Uuid& session_id);
RestartStep restart_tick(IceRestartTracker& tracker, platform::SteadyTime now);
RestartStep restart_viewer_asked(IceRestartTracker& tracker,
                                 std::string text,
                                 platform::SteadyTime now);
RestartStep restart_ice_failed(IceRestartTracker& tracker, platform::SteadyTime now);
// The restart onto the relay over TCP (only while enabled): the next wait is the long one.
RestartStep restart_for_tcp_relay(IceRestartTracker& tracker, platform::SteadyTime now);

// What the loop does after a step.
struct RestartGoOn {};
struct RestartEnd {
  std::string reason;
};
using RestartOutcome = std::variant<RestartGoOn, RestartEnd>;

// Everything ice_restart_offer works on.
struct RestartContext {
  SessionPeer* peer = nullptr;
  hub::OutboxSender* outbox = nullptr;
  protocol::Uuid session_id;
  SessionBinding* binding = nullptr;
  RestartOffers* offers = nullptr;
};

boost::asio::awaitable<RestartOutcome> ice_restart_offer(RestartStep step, RestartContext ctx);

// A viewer's answer after the first one. Ignored (debug line) unless it answers the offer out
// now; a bind that does not hold ends the session ("pin wrong"); an answer that cannot be read
// or applied only logs. The viewer's candidates held back for the offer go to the connection in
// every case once the answer was taken.
boost::asio::awaitable<RestartOutcome> restart_answer(IceRestartTracker& tracker,
                                                      RestartContext ctx,
                                                      protocol::signal_payload::Answer answer);

}  // namespace kestrovan::session
