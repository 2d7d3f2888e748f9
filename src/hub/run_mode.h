// The `run` mode: loads the pairing details (a fresh PC given --server pairs by code first, with
// the "pairing" lock held), takes the single-instance lock, builds the shared hub state and runs
// the hub connect loop raced against the quit channel; on a quit it says goodbye and gives the
// live connection up to 2 s to send it.
//
// What belongs to pieces not yet in this program (the tray, the logon-task checks of a copy
// started from the profile) is left out; their neighbours on the hub side are stand-ins
// (run_mode.cpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cli.h"
#include "core/startup.h"
#include "hub/hub_outbox.h"
#include "hub/pairing.h"
#include "hub/run_start_checks.h"
#include "hub/session_admission.h"
#include "platform/files.h"
#include "protocol/hub_messages.h"
#include "protocol/managed_config.h"
#include "protocol/uuid.h"
#include "state/games_file.h"
#include "state/settings.h"

namespace kestrovan::hub {

// The quit channel: the tray's quit item sends on it (here also SIGTERM and SIGINT, the way the
// system asks a process without a tray to end). Unbounded in effect: a request is a flag.
class QuitChannel {
 public:
  void send();
  // Waits up to `limit` for a request (or for `stop` to be set by the owner through wake()).
  bool wait_for(std::chrono::milliseconds limit);
  // Waits up to `limit` for wake() alone: a request already made does not end the wait.
  void wait_woken_for(std::chrono::milliseconds limit);
  void wake();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool requested_ = false;  // guarded by mutex_
  bool woken_ = false;      // guarded by mutex_
};

class HubOwners;
struct HubShared;
struct PinFailure;

// What the run mode builds the admission gate from, once.
struct RunModeGateInputs {
  std::weak_ptr<HubShared> shared;
  std::filesystem::path pin_folder;  // the "direct" folder of the PIN store
  protocol::Uuid streamer_id;
  std::optional<protocol::ManagedConfig> stored;  // the kept managed settings, if any
  // The phone's `window_chosen` answer for the running session, to the window choice.
  std::function<void(const protocol::Uuid& session, std::optional<std::string> id)> window_chosen;
};

// The admission gate as the hub link drives it: it decides every session request, owns the
// waiting and the running session and ends them.
struct RunModeGate {
  // Decides every session request: refuses it, starts its session or holds it for the PIN.
  std::shared_ptr<SessionAdmission> admission;
  // The viewer's signal for the running session; false when none has that id.
  std::function<bool(const protocol::Uuid&, protocol::SignalPayload)> signal;
  std::function<void(const protocol::Uuid&, const std::string& reason)> ended_by_server;
  std::function<void()> connection_lost;
  // The 20 s PIN deadline of a waiting request.
  std::function<void(const protocol::Uuid&)> require_proof;
  // Rereads the PIN store; a changed PIN ends the sessions.
  std::function<void()> pin_changed;
  // Ends at the PC the waiting or running session (`from` names who); false when there is none.
  std::function<bool(std::string_view from)> end_at_pc;
  // Has each wrong PIN that calls for a notice at the PC reach the callback (under the gate's
  // lock: it may only queue or post).
  std::function<void(std::function<void(const PinFailure&)>)> set_wrong_pin_callback;
};

// The viewer sessions as the hub link drives them (built above the link); an empty member keeps
// the link's stand-in (requests refused, signals dropped).
struct RunModeSessions {
  // Starts the session of an admitted request (the answer to the hub is sent already).
  std::shared_ptr<SessionAdmission> admission;
  // The viewer's signal for a running session; false when no session has that id.
  std::function<bool(const protocol::Uuid&, protocol::SignalPayload)> signal;
  // The hub's session_ended.
  std::function<void(const protocol::Uuid&, const std::string& reason)> ended_by_server;
  // The hub connection is gone.
  std::function<void()> connection_lost;
  // The statistics the sessions recorded, taken out of their store.
  std::function<std::vector<protocol::SessionStats>()> take_stats;
  // Points the wake-up signal of the sessions' statistics store at `wake`: called whenever a
  // record is queued (or the store dropped its oldest for one).
  std::function<void(std::function<void()> wake)> on_stats_queued;
  // Builds the admission gate; when given, it takes the place of `admission`, `signal`,
  // `ended_by_server` and `connection_lost`.
  std::function<RunModeGate(const RunModeGateInputs&)> make_gate;
};

// What the run mode asks of the apps manager and window choice; an empty member keeps the
// link's stand-in (the server's app list kept as it came, no streamable apps, answers to window
// choices dropped).
struct RunModeApps {
  // Applies the server's managed settings (and once the kept managed.json at the start); true
  // when anything the viewer sees changed.
  std::function<bool(const protocol::ManagedConfig&)> apply_managed;
  // The open windows labelled with the configured apps, then the apps that have no window.
  std::function<std::vector<protocol::AppInfo>()> list_streamable_apps;
  // The phone's `window_chosen` answer for a session.
  std::function<void(const protocol::Uuid& session, std::optional<std::string> id)> window_chosen;
  // How many configured apps can be started on request.
  std::function<size_t()> startable_apps;
  // The viewer sessions, which start and close the apps through the same apps manager.
  RunModeSessions sessions;
};

// Work the hub link hands to folders built above it (the apps, the viewer session), given by the
// program's main; an empty member keeps the link's stand-in (no icon; an empty list of installed
// apps; no fixed UDP port; no apps manager).
// What the run mode hands its notification icon (run --tray) when it starts it.
struct RunModeTrayStart {
  std::shared_ptr<QuitChannel> quit;
  std::string server;
  std::filesystem::path pairing_file;
  std::filesystem::path settings_file;
  std::filesystem::path pin_folder;  // the "direct" folder beside the pairing file
  std::optional<std::filesystem::path> log_file;
  // The run options to start the streamer again with (after a sign-out), before the files; none
  // at a protected level without --protected-state.
  std::optional<std::vector<std::string>> restart_args;
};

struct RunModeNeighbours {
  // The icon of a registered app as PNG bytes. Blocking; called on a thread of its own.
  std::function<std::optional<std::string>(const protocol::RegisteredApp&)> app_icon_png;
  // Answers `list_installed_apps` on the outbox. Blocking; called on a thread of its own.
  std::function<void(uint64_t request, bool refresh, const OutboxSender& outbox)>
      list_installed_apps;
  // Where the fixed UDP port of the server's policy goes (the viewer session's fixed-port state),
  // with every managed settings message and once with the kept settings at the start.
  std::function<void(std::optional<uint16_t>)> fixed_port_apply;
  // Builds the apps manager (and what the link asks of it) and the sessions from the settings;
  // the sessions keep the run's games list.
  std::function<RunModeApps(const state::Settings&, std::shared_ptr<state::GamesStore> games)> apps;
  // Starts the "codec-choice" thread (joined at the process's end) that decides the codec for
  // the sessions, with the path of codec-choice.json; called for --codec auto and av1 only.
  std::function<void(const std::filesystem::path&)> start_codec_choice;
  // With --tray: starts the notification icon once this copy holds the single-instance lock (an
  // error ends the run mode), and hands it the shared state once that is built.
  std::function<void(const RunModeTrayStart&)> start_tray;
  std::function<void(std::shared_ptr<HubShared>)> tray_watch;
  // With --tray: asks through the tray whether a fresh PC may join the account that claims it.
  PairingAsker tray_pair_confirm;
  // With --tray: the start checks' notice when the logon task's streamer does not run.
  LogonTaskNotice logon_task_notice;
};

// The run mode's neighbours on the hub side: the given ones, stand-ins for the rest. `pin_folder`
// is the "direct" folder of the PIN store: while no PIN gate is built, a PC with a PIN (or with a
// PIN store that does not read) refuses every session rather than admit one unchecked.
std::shared_ptr<HubOwners> run_mode_owners(RunModeNeighbours neighbours,
                                           RunModeApps apps,
                                           std::optional<std::filesystem::path> pin_folder = {});

// The run mode. Returns nullopt for success (exit code 0); throws Error for a failure.
std::optional<int> run_mode(const core::cmd::Run& options,
                            const core::Cli& cli,
                            core::StartupState& state,
                            RunModeNeighbours neighbours = {});

// The single-instance lock for `key`: held until the handle is dropped. With KESTROVAN_REPLACING
// set (removed from the environment here) it retries for up to 40 s. Throws Error "this PC's
// streamer is already running (perhaps started at logon: see uninstall-autostart)".
std::unique_ptr<platform::FileLock> single_instance(const std::string& key);

}  // namespace kestrovan::hub
