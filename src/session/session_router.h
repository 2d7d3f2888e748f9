// The hub side of the viewer sessions: the table of running sessions of one run mode. An admitted
// request starts a session, handing it the join handle of the session before it; the viewer's
// signals and the hub's session_ended go into the session's command channel.
//
// Called from the hub connection's task; every call returns at once. Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "hub/run_mode.h"
#include "core/cli.h"
#include "hub/session_stats.h"
#include "pin/pin_exchange.h"
#include "session/session_task.h"

namespace kestrovan::session {

// The may-return flag of the hub's session_ended: false only when the viewer left.
bool may_return_after(std::string_view server_reason);

class SessionRouter {
 public:
  SessionRouter(std::shared_ptr<const SessionContext> context,
                std::shared_ptr<hub::SessionStatsStore> stats);

  // Starts the session of an admitted request. A session still running ends (the viewer of the
  // new one takes the PC over; the old one's may come back).
  void start(hub::OutboxSender outbox, protocol::to_streamer::SessionRequest request);
  // False when no running session has that id.
  bool signal(const protocol::Uuid& session_id, protocol::SignalPayload payload);
  bool ended_by_server(const protocol::Uuid& session_id, std::string_view reason);
  // Ends a session at the PC: its viewer is gone for good.
  bool end_at_pc(const protocol::Uuid& session_id);
  // The hub connection is gone: every session ends; their viewers may come back.
  void connection_lost();

  std::shared_ptr<hub::SessionStatsStore> stats() const { return stats_; }
  // The join handle of the newest session, if any.
  std::optional<SessionJoin> last_join() const;

 private:
  bool send(const protocol::Uuid& session_id, SessionCommand command);
  void forget_finished_locked();

  const std::shared_ptr<const SessionContext> context_;
  const std::shared_ptr<hub::SessionStatsStore> stats_;
  mutable std::mutex mutex_;
  std::map<protocol::Uuid, SessionHandle> running_;  // guarded by mutex_
  std::optional<SessionJoin> last_;                  // guarded by mutex_
};

// What the run mode's hub link calls for the sessions, over a router.
hub::RunModeSessions run_mode_sessions(std::shared_ptr<SessionRouter> router);

}  // namespace kestrovan::session

namespace kestrovan::session {

// The run mode's sessions over the system's machine and the given apps manager, on the runtime's
// executor. Until the negotiation is built into the program, a session stays with its app until
// its End.
// `codec` is the run's --codec; the sessions read the process's codec decision as they start.
// `clipboard` is the settings' [clipboard] table and `audio_out` the run's --audio-out; `games`
// the run's games list, which every session reads and writes.
hub::RunModeSessions system_run_mode_sessions(boost::asio::any_io_executor executor,
                                              std::shared_ptr<apps::AppsManager> manager,
                                              core::CodecChoice codec = core::CodecChoice::Auto,
                                              state::ClipboardSettings clipboard = {},
                                              std::optional<std::string> audio_out = {},
                                              std::shared_ptr<state::GamesStore> games = nullptr);

// The run mode's admission gate over the PIN store of `in`: admitted requests start sessions on
// `context`, whose statistics go to `stats`; a PIN proof's keys go with the session's set-up.
hub::RunModeGate run_mode_gate(const hub::RunModeGateInputs& in,
                               boost::asio::any_io_executor executor,
                               std::shared_ptr<apps::AppsManager> manager,
                               std::shared_ptr<const SessionContext> context,
                               std::shared_ptr<hub::SessionStatsStore> stats);

}  // namespace kestrovan::session
