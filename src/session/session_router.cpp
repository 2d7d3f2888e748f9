#include "session/session_router.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "session/paths/fixed_port.h"
#include "session/session_negotiate.h"

#include <atomic>

#include "base/log.h"
#include "core/ui_lang.h"
#include "hub/dispatch.h"
#include "hub/hub_shared.h"
#include "hub/status_board.h"
#include "media/codec_choice.h"
#include "pin/session_gate.h"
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
  context_->services->status_set_session(id, viewer);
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

namespace {

// The sessions' side of the hub link's admission: an admitted request starts its session.
class RouterSessionAdmission final : public hub::SessionAdmission {
 public:
  explicit RouterSessionAdmission(std::shared_ptr<SessionRouter> router)
      : router_(std::move(router)) {}

  void admit_session_request(hub::OutboxSender outbox,
                             protocol::to_streamer::SessionRequest request) override {
    router_->start(std::move(outbox), std::move(request));
  }

 private:
  const std::shared_ptr<SessionRouter> router_;
};

}  // namespace

hub::RunModeSessions run_mode_sessions(std::shared_ptr<SessionRouter> router) {
  hub::RunModeSessions s;
  s.admission = std::make_shared<RouterSessionAdmission>(router);
  s.signal = [router](const protocol::Uuid& id, protocol::SignalPayload payload) {
    return router->signal(id, std::move(payload));
  };
  s.ended_by_server = [router](const protocol::Uuid& id, const std::string& reason) {
    (void)router->ended_by_server(id, reason);
  };
  s.connection_lost = [router] { router->connection_lost(); };
  s.take_stats = [router] { return hub::take_session_stats(*router->stats()); };
  s.on_stats_queued = [router](std::function<void()> wake) {
    router->stats()->set_wakeup(std::move(wake));
  };
  return s;
}

}  // namespace kestrovan::session

namespace kestrovan::session {

hub::RunModeSessions system_run_mode_sessions(boost::asio::any_io_executor executor,
                                              std::shared_ptr<apps::AppsManager> manager,
                                              core::CodecChoice codec,
                                              state::ClipboardSettings clipboard,
                                              std::optional<std::string> audio_out,
                                              std::shared_ptr<state::GamesStore> games) {
  auto services = system_session_services(
      manager,
      RunSessionOptions{codec, std::move(clipboard), std::move(audio_out), std::move(games)});
  auto context = std::make_shared<SessionContext>(
      system_session_context(std::move(executor), platform::clock(), std::move(services)));
  auto stats = std::make_shared<hub::SessionStatsStore>();
  std::shared_ptr<const SessionContext> shared_context = context;
  auto router = std::make_shared<SessionRouter>(shared_context, stats);
  hub::RunModeSessions sessions = run_mode_sessions(std::move(router));
  // `executor` was moved into the context above: the gate's timers run on the context's.
  sessions.make_gate = [manager, shared_context, stats](const hub::RunModeGateInputs& in) {
    return run_mode_gate(in, shared_context->executor, manager, shared_context, stats);
  };
  return sessions;
}

namespace {

// The gate's sessions: an admitted request becomes a session task on the run's context, which
// waits for the one before it; a PIN proof's keys go with its set-up.
class RunModeGateSessions final : public pin::GateSessionSpawner {
 public:
  RunModeGateSessions(std::shared_ptr<const SessionContext> context,
                      std::shared_ptr<hub::SessionStatsStore> stats)
      : context_(std::move(context)), stats_(std::move(stats)) {}

  pin::GateSession spawn_gate_session(hub::OutboxSender outbox,
                                      const protocol::to_streamer::SessionRequest& request,
                                      std::optional<pin::SessionKeys> keys,
                                      std::shared_ptr<void> previous) override {
    std::optional<SessionJoin> before;
    if (previous)
      before = *std::static_pointer_cast<SessionJoin>(previous);
    auto setup = session_setup_from_request(request, stats_, std::move(outbox));
    if (keys)
      setup.binding_keys = std::make_shared<const pin::SessionKeys>(std::move(*keys));
    auto handle = session_spawn(std::move(setup), context_, std::move(before));
    pin::GateSession g;
    g.session_id = handle.session_id;
    g.finished = [join = handle.join] { return join.finished(); };
    g.end = [commands = handle.commands](bool may_return) {
      return commands.send(SessionEnd{may_return});
    };
    g.signal = [commands = handle.commands](protocol::SignalPayload payload) {
      return commands.send(SessionSignal{std::move(payload)});
    };
    g.join = std::make_shared<SessionJoin>(handle.join);
    return g;
  }

 private:
  const std::shared_ptr<const SessionContext> context_;
  const std::shared_ptr<hub::SessionStatsStore> stats_;
};

// The hub link's admission through the PIN gate: a request may name the apps the hub side
// offered last.
class PinGateAdmission final : public hub::SessionAdmission {
 public:
  PinGateAdmission(std::shared_ptr<pin::SessionGate> gate, std::weak_ptr<hub::HubShared> shared)
      : gate_(std::move(gate)), shared_(std::move(shared)) {}

  void admit_session_request(hub::OutboxSender outbox,
                             protocol::to_streamer::SessionRequest request) override {
    if (auto strong = shared_.lock())
      gate_->set_offered_apps(strong->streamable_apps.get().first);
    gate_->admit_session_with_pin(std::move(outbox), std::move(request));
  }

 private:
  const std::shared_ptr<pin::SessionGate> gate_;
  const std::weak_ptr<hub::HubShared> shared_;
};

}  // namespace

hub::RunModeGate run_mode_gate(const hub::RunModeGateInputs& in,
                               boost::asio::any_io_executor executor,
                               std::shared_ptr<apps::AppsManager> manager,
                               std::shared_ptr<const SessionContext> context,
                               std::shared_ptr<hub::SessionStatsStore> stats) {
  const std::weak_ptr<hub::HubShared> shared = in.shared;
  pin::GateServices services;
  services.resolve_app = [manager](uint64_t app, const std::vector<protocol::AppInfo>& offered) {
    if (!manager)
      return true;
    return manager->resolve_requested_app(app, offered).has_value();
  };
  services.spawner = std::make_shared<RunModeGateSessions>(context, stats);
  services.status_in_use = [context](const protocol::Uuid& id, const std::string& label,
                                     const std::string& viewer_text) {
    hub::status_set_label(label, std::nullopt);
    context->services->status_set_session(id, viewer_text);
  };
  // Ending the wait aborts its timer, which then stops without asking the gate.
  services.start_pin_timer = [executor, shared](std::weak_ptr<pin::SessionGate>,
                                                protocol::Uuid id) {
    auto aborted = std::make_shared<std::atomic<bool>>(false);
    boost::asio::co_spawn(
        executor, hub::pin_proof_deadline(shared, id, [aborted] { return aborted->load(); }),
        boost::asio::detached);
    return std::function<void()>([aborted] { aborted->store(true); });
  };
  services.window_chosen = in.window_chosen;
  services.lang = core::ui_lang();
  services.publish_pin_info = [shared](const std::optional<pin::PinInfo>& info) {
    if (auto strong = shared.lock())
      strong->pin_info.set(info);
  };
  auto gate = pin::make_session_gate(pin::pin_state_new(in.pin_folder), in.streamer_id,
                                     std::move(services), in.stored);
  hub::RunModeGate g;
  g.admission = std::make_shared<PinGateAdmission>(gate, shared);
  g.signal = [gate](const protocol::Uuid& id, protocol::SignalPayload payload) {
    return gate->handle_pin_signal(id, std::move(payload));
  };
  g.ended_by_server = [gate](const protocol::Uuid& id, const std::string& reason) {
    gate->end_pin_wait_by_server(id, reason);
  };
  g.connection_lost = [gate] { gate->end_pin_wait_on_disconnect(); };
  g.require_proof = [gate](const protocol::Uuid& id) { gate->pin_gate_require_proof(id); };
  g.pin_changed = [gate] { (void)gate->end_sessions_on_pin_change(); };
  g.end_at_pc = [gate](std::string_view from) { return gate->end_pin_wait_at_pc(from); };
  g.set_wrong_pin_callback = [gate](std::function<void(const hub::PinFailure&)> callback) {
    gate->shared_state_set_callback(
        [callback = std::move(callback)](const pin::WrongPinNotice& notice) {
          callback(hub::PinFailure{notice.count, notice.locked_until});
        });
  };
  return g;
}

}  // namespace kestrovan::session
