#include "session/session_router.h"

#include "session/fixed_port.h"
#include "session/session_negotiate.h"

#include "base/log.h"
#include "hub/status_board.h"
#include "platform/services.h"
#include "session/session_log.h"

namespace kestrovan::session {

bool may_return_after(std::string_view server_reason) { return server_reason != "viewer left"; }

SessionRouter::SessionRouter(std::shared_ptr<const SessionContext> context,
                             std::shared_ptr<hub::SessionStatsStore> stats)
    : context_(std::move(context)), stats_(std::move(stats)) {}

void SessionRouter::forget_finished_locked() {
  for (auto it = running_.begin(); it != running_.end();) {
    if (it->second.join.finished())
      it = running_.erase(it);
    else
      ++it;
  }
}

void SessionRouter::start(hub::OutboxSender outbox, protocol::to_streamer::SessionRequest request) {
  const std::string viewer = request.viewer;
  auto setup = session_setup_from_request(std::move(request), stats_, std::move(outbox));
  std::lock_guard lock(mutex_);
  forget_finished_locked();
  // One session at a time: a new viewer takes the PC over.
  for (auto& [id, handle] : running_)
    (void)handle.commands.send(SessionEnd{true});
  running_.clear();
  const protocol::Uuid id = setup.session_id;
  auto handle = session_spawn(std::move(setup), context_, last_);
  last_ = handle.join;
  running_.emplace(id, std::move(handle));
  if (context_->status_set_session)
    context_->status_set_session(id, viewer);
}

bool SessionRouter::send(const protocol::Uuid& session_id, SessionCommand command) {
  std::lock_guard lock(mutex_);
  forget_finished_locked();
  const auto it = running_.find(session_id);
  if (it == running_.end())
    return false;
  return it->second.commands.send(std::move(command));
}

bool SessionRouter::signal(const protocol::Uuid& session_id, protocol::SignalPayload payload) {
  return send(session_id, SessionSignal{std::move(payload)});
}

bool SessionRouter::ended_by_server(const protocol::Uuid& session_id, std::string_view reason) {
  return send(session_id, SessionEnd{may_return_after(reason)});
}

bool SessionRouter::end_at_pc(const protocol::Uuid& session_id) {
  return send(session_id, SessionEnd{false});
}

void SessionRouter::connection_lost() {
  std::lock_guard lock(mutex_);
  for (auto& [id, handle] : running_)
    (void)handle.commands.send(SessionEnd{true});
  running_.clear();
}

std::optional<SessionJoin> SessionRouter::last_join() const {
  std::lock_guard lock(mutex_);
  return last_;
}

hub::RunModeSessions run_mode_sessions(std::shared_ptr<SessionRouter> router) {
  hub::RunModeSessions s;
  s.admit = [router](hub::OutboxSender outbox, protocol::to_streamer::SessionRequest request) {
    router->start(std::move(outbox), std::move(request));
  };
  s.signal = [router](const protocol::Uuid& id, protocol::SignalPayload payload) {
    return router->signal(id, std::move(payload));
  };
  s.ended_by_server = [router](const protocol::Uuid& id, const std::string& reason) {
    (void)router->ended_by_server(id, reason);
  };
  s.connection_lost = [router] { router->connection_lost(); };
  s.take_stats = [router] { return hub::take_session_stats(*router->stats()); };
  return s;
}

}  // namespace kestrovan::session

namespace kestrovan::session {

hub::RunModeSessions system_run_mode_sessions(boost::asio::any_io_executor executor,
                                              std::shared_ptr<apps::AppsManager> manager) {
  auto context = std::make_shared<SessionContext>(
      system_session_context(std::move(executor), platform::clock(), std::move(manager)));
  NegotiationServices services;
  services.fixed_port = [] { return fixed_port_snapshot().first; };
  context->negotiate = session_negotiate_with(std::move(services));
  auto router = std::make_shared<SessionRouter>(std::move(context),
                                                std::make_shared<hub::SessionStatsStore>());
  return run_mode_sessions(std::move(router));
}

}  // namespace kestrovan::session
