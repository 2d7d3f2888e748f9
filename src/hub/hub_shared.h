// HubShared: the run mode's shared hub state, one reference-counted record handed to the connect
// loop, every hub connection and their companion tasks. The neighbours the link hands work to
// (the PIN gate and sessions, the apps manager, the update code, the statistics store) are
// reached through HubOwners; until they are built here the run mode fills in a stand-in.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/hub_outbox.h"
#include "hub/hub_status.h"
#include "hub/watch.h"
#include "hub/window_messages.h"
#include "platform/clock.h"
#include "protocol/hub_messages.h"
#include "runtime/notify.h"

namespace kestrovan::hub {

// One pending PIN failure to report to the hub.
struct PinFailure {
  uint32_t count = 0;
  std::optional<int64_t> locked_until;  // Unix seconds
  bool operator==(const PinFailure&) const = default;
};

// The neighbours of the server link. Calls come from the connection's task and must not block;
// long work is started elsewhere and answers through the outbox it is given.
class HubOwners {
 public:
  virtual ~HubOwners() = default;
  // The PIN gate: decides a session request, answers on `outbox` and starts admitted sessions.
  virtual void admit_session_with_pin(OutboxSender outbox,
                                      protocol::to_streamer::SessionRequest request) = 0;
  // The PIN gate: PIN exchange payloads, else the session's command channel.
  virtual void handle_pin_signal(protocol::SignalPayload payload,
                                 const protocol::Uuid& session_id) = 0;
  virtual void end_pin_wait_by_server(const protocol::Uuid& session_id,
                                      const std::string& reason) = 0;
  virtual void end_pin_wait_on_disconnect() = 0;
  // Refuses the viewer unless its PIN has been proven (20 s after the request).
  virtual void pin_gate_require_proof(const protocol::Uuid& session_id) = 0;
  // Ends at the PC the session that waits for its PIN or runs, `from` naming who ends it (the
  // tray's menu, the banner's button); false, logged, when there is none.
  virtual bool end_pin_wait_at_pc(std::string_view from);
  // The PIN gate: `callback` hears of each wrong PIN that calls for a notice at the PC. It is
  // called under the gate's lock, so it may only queue or post. Nothing without a gate.
  virtual void shared_state_set_callback(std::function<void(const PinFailure&)> callback);
  // Applies the hub's managed settings; true when the app list changed.
  virtual bool apply_managed_config(const protocol::ManagedConfig& config) = 0;
  // The icon of a registered app as PNG bytes; none when it cannot be made.
  virtual std::optional<std::string> app_icon_png(const protocol::RegisteredApp& app) = 0;
  virtual void start_update(const std::string& sha256, const std::string& server) = 0;
  virtual void update_offer_received(const std::optional<protocol::UpdateOffered>& offer,
                                     const std::string& server) = 0;
  virtual void update_offer_forget() = 0;
  virtual void list_installed_apps(uint64_t request, bool refresh, OutboxSender outbox) = 0;
  // The session statistics recorded so far, taken out of the store.
  virtual std::vector<protocol::SessionStats> take_session_stats() = 0;
  // The streamable apps now: the open windows labelled with the registered apps (blocking).
  virtual std::vector<protocol::AppInfo> list_streamable_apps() = 0;
  // Rereads the PIN store and publishes a changed PinInfo in HubShared::pin_info (blocking).
  virtual void end_sessions_on_pin_change() = 0;
};

struct HubShared {
  std::shared_ptr<HubOwners> owners;
  std::shared_ptr<HubStatus> status;
  // The clock of every wait of the link.
  platform::Clock* clock = nullptr;

  std::filesystem::path managed_json;

  Watch<std::vector<protocol::AppInfo>> streamable_apps;
  Watch<std::optional<protocol::PinInfo>> pin_info;

  std::mutex pin_failures_mutex;
  std::deque<PinFailure> pin_failures;  // guarded by pin_failures_mutex
  runtime::Notify pin_failures_changed;

  // Raised by the statistics store when a record was added (see stats_wakeup_for).
  runtime::Notify stats_changed;
  // Woken when the hub's settings changed the registered apps.
  runtime::Notify open_windows_changed;

  // Window rules and votes to pass to the hub: the process-wide window-message queue, which
  // keeps at most the newest 50 while no connection drains it.
  runtime::Notify& window_votes_changed = window_message_queue().notifier();

  void report_pin_failure(PinFailure failure) {
    {
      std::lock_guard lock(pin_failures_mutex);
      pin_failures.push_back(failure);
    }
    pin_failures_changed.notify_all();
  }
  void queue_window_vote(protocol::StreamerToServer value) {
    window_message_queue().push(std::move(value));
  }
  std::vector<protocol::StreamerToServer> take_window_votes() {
    return window_message_queue().take_all();
  }
};

// The statistics store's wake-up signal as the live connection hears it: stats_changed of
// `shared` while that lives. A record queued while no connection is live keeps the wake-up for
// the next one. Weak: the store is owned, through the owners, by the shared state itself.
inline std::function<void()> stats_wakeup_for(const std::shared_ptr<HubShared>& shared) {
  return [weak = std::weak_ptr<HubShared>(shared)] {
    if (auto strong = weak.lock())
      strong->stats_changed.notify_all();
  };
}

}  // namespace kestrovan::hub
