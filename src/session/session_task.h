// One viewer session from the hub's request to its end, as one task on the runtime: it waits for
// the previous session of the PC, takes a snapshot of the PC, starts or attaches the app, hands
// over to the negotiation and the session loop, and at the end writes the statistics, reports the
// end to the hub and the status board and decides what becomes of the app.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "apps/app_launch.h"
#include "apps/apps_manager.h"
#include "apps/footprint.h"
#include "base/error.h"
#include "hub/hub_outbox.h"
#include "hub/session_stats.h"
#include "media/session_activity.h"
#include "pin/pin_exchange.h"
#include "platform/clock.h"
#include "protocol/hub_messages.h"
#include "runtime/blocking.h"
#include "session/session_command.h"
#include "session/session_record.h"
#include "session/session_services.h"

namespace kestrovan::session {

// Bit 62 of an app value marks an id of the apps manager's list; clear, the value is a window.
inline constexpr uint64_t kAppIdBit = uint64_t{1} << 62;
inline bool is_app_id(uint64_t app_value) { return (app_value & kAppIdBit) != 0; }

// What the hub side builds for a new session.
struct SessionSetup {
  protocol::Uuid session_id;
  std::string viewer;
  std::optional<std::string> viewer_email;
  uint64_t app = 0;
  protocol::Viewport viewport;
  protocol::IceConfig ice;
  std::shared_ptr<hub::SessionStatsStore> stats;
  hub::OutboxSender outbox;
  // The keys of the PIN proof its phone gave at the gate; none for a session admitted without
  // one. They bind the session's DTLS identities to that proof.
  std::shared_ptr<const pin::SessionKeys> binding_keys;
};
SessionSetup session_setup_from_request(protocol::to_streamer::SessionRequest request,
                                        std::shared_ptr<hub::SessionStatsStore> stats,
                                        hub::OutboxSender outbox);

// The outcome of the app's start.
struct LaunchAttached {};  // a window that was open already; nothing started
struct LaunchFailed {
  // apps::NoWindow, apps::Stopped or apps::LaunchError.
  apps::LaunchResult error;
};
using LaunchOutcome = std::variant<LaunchAttached, apps::LaunchWindow, apps::ShownHidden, LaunchFailed>;

// The reason the hub receives for an app that could not be opened.
std::string app_start_reason(const LaunchFailed& failed);
// The failure with its chain, for the log.
std::string launch_failure_text(const LaunchFailed& failed);
// The Launch of a process the failed start created, when the failure carries one.
std::optional<apps::Launch> launch_of_failure(const LaunchFailed& failed);

// KESTROVAN_TEST_GIVE_UP_LATE_SECS: decimal digits with an optional leading "+"; anything else
// (empty, signed, not a number, too large) counts as absent.
std::optional<uint64_t> give_up_late_secs(const char* value);

// What every session of the run mode shares: the runtime, the clock, the process's services
// and the machine the start and end of an app look at (tests give scripted ones).
struct SessionContext {
  boost::asio::any_io_executor executor;
  platform::Clock* clock = nullptr;
  std::shared_ptr<SessionServices> services;
  std::shared_ptr<const SessionMachine> machine;
  // The session counter: raised by each starting session, read to see that another began.
  std::shared_ptr<std::atomic<uint64_t>> session_counter = std::make_shared<std::atomic<uint64_t>>(0);
};

// The system's machine with the given services.
SessionContext system_session_context(boost::asio::any_io_executor executor,
                                      platform::Clock& clock,
                                      std::shared_ptr<SessionServices> services);

// What a running session holds, handed to the negotiation.
struct SessionRun {
  SessionSetup setup;
  std::shared_ptr<const SessionContext> context;
  SessionCommandReceiver commands;
  uint64_t app_value = 0;  // the app id or window the session streams
  SessionAppRecord record;
  std::set<std::string> games;
  uint64_t start_unix = 0;
  uint64_t start_filetime = 0;  // the session's start, FILETIME units
  platform::SteadyTime start_instant{};
  uint64_t session_number = 0;
  hub::SessionStatsTally tally;
  // A streamed program remembered as a game, noted by the loop's game policy, with since when.
  std::optional<std::pair<std::string, platform::SteadyTime>> game_check;
  // Counts the session as running while it lives: the codec measurement waits meanwhile.
  media::SessionActivityMark activity;
};

struct SessionHandle {
  SessionCommandSender commands;
  protocol::Uuid session_id;
  SessionJoin join;
};

// Starts the session task on the context's executor. Never fails.
SessionHandle session_spawn(SessionSetup setup,
                            std::shared_ptr<const SessionContext> context,
                            std::optional<SessionJoin> previous);

// Returns once no clean-up of an earlier session is in flight, or close_grace_secs + 3 s passed.
boost::asio::awaitable<void> previous_session_wait(apps::AppsManager& manager,
                                                   const protocol::Uuid& session_id,
                                                   platform::Clock& clock);

// Moves the items of an asynchronous source into a session's event channel until the source
// ends or a send fails. `next` gives the next item (none at the end); `send` takes the event made
// by `kind` and says whether anyone still receives.
template <class Next, class Kind, class Send>
boost::asio::awaitable<void> forward_session_events(Next next, Kind kind, Send send) {
  for (;;) {
    auto item = co_await next();
    if (!item)
      co_return;
    if (!send(kind(std::move(*item))))
      co_return;
  }
}

}  // namespace kestrovan::session
