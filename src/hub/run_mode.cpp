#include "hub/run_mode.h"

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <thread>

#include <pthread.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>

#include "base/error.h"
#include "base/log.h"
#include "core/commands.h"
#include "core/program_file.h"
#include "core/ui_lang.h"
#include "hub/banner_watch.h"
#include "hub/connect_loop.h"
#include "hub/connection.h"
#include "hub/direct_login_removal.h"
#include "hub/dispatch.h"
#include "hub/goodbye.h"
#include "hub/hub_status_board.h"
#include "hub/launcher_watch.h"
#include "hub/pairing.h"
#include "hub/pairing_helpers.h"
#include "hub/run_start_checks.h"
#include "hub/status_board.h"
#include "hub/update_offer.h"
#include "hub/update_replace.h"
#include "platform/services.h"
#include "runtime/blocking.h"
#include "state/config_paths.h"
#include "state/games_file.h"
#include "state/managed_file.h"
#include "state/pin_files.h"
#include "state/run_level_readers.h"
#include "state/settings_file.h"

namespace kestrovan::hub {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr char kTarget[] = "kestrovan_streamer";
constexpr auto kGoodbyeLimit = 2s;
constexpr auto kReplacingWait = 40s;
constexpr auto kLayoutDelay = 45s;
constexpr char kAlreadyRunning[] =
    "this PC's streamer is already running (perhaps started at logon: see uninstall-autostart)";

// The neighbours of the hub link as the run mode wires them: updates go to the update offers;
// icons, installed apps, the apps manager and window choice to the apps' folder when the main gave
// them; session requests and their signals to the admission gate (the PIN gate in front of the
// viewer sessions) once it is set, else straight to the sessions the main gave, refused when it
// gave none.
class RunModeOwners final : public HubOwners {
 public:
  RunModeOwners(RunModeNeighbours neighbours,
                RunModeApps apps,
                std::optional<std::filesystem::path> pin_folder)
      : neighbours_(std::move(neighbours)),
        manager_(std::move(apps)),
        pin_folder_(std::move(pin_folder)) {}

  // The admission gate, when the sessions give one: set once before the link starts.
  std::function<RunModeGate(const RunModeGateInputs&)> gate_maker() const {
    return manager_.sessions.make_gate;
  }
  auto window_chosen() const { return manager_.window_chosen; }
  void set_gate(RunModeGate gate) { gate_ = std::move(gate); }

  void admit_session_with_pin(OutboxSender outbox,
                              protocol::to_streamer::SessionRequest r) override {
    if (gate_) {
      gate_->admission->admit_session_request(std::move(outbox), std::move(r));
      return;
    }
    if (!manager_.sessions.admission) {
      KLOG_WARN(kAgentTarget,
                "viewer sessions are not part of this program yet; refusing the request",
                {"session", r.session_id.to_string()});
      (void)outbox.send(protocol::to_server::SessionReject{r.session_id, "not available"});
      return;
    }
    if (pin_protected()) {
      KLOG_WARN(kAgentTarget,
                "this PC asks for a PIN, which this program cannot check yet; refusing the request",
                {"session", r.session_id.to_string()});
      (void)outbox.send(protocol::to_server::SessionReject{r.session_id, "pin required"});
      return;
    }
    (void)outbox.send(protocol::to_server::SessionAccept{r.session_id});
    manager_.sessions.admission->admit_session_request(std::move(outbox), std::move(r));
  }
  // With no PIN gate and no sessions yet, a phone's answer to a window choice is the one signal
  // that has a taker: window choice itself tells an answer nobody asked for.
  void handle_pin_signal(protocol::SignalPayload payload, const protocol::Uuid& session) override {
    // The gate routes every signal itself, `window_chosen` of its running session included.
    if (gate_) {
      (void)gate_->signal(session, std::move(payload));
      return;
    }
    if (auto* chosen = std::get_if<protocol::signal_payload::WindowChosen>(&payload);
        chosen && manager_.window_chosen) {
      manager_.window_chosen(session, std::move(chosen->id));
      return;
    }
    if (manager_.sessions.signal &&
               manager_.sessions.signal(session, std::move(payload))) {
      return;
    }
    KLOG_INFO(kAgentTarget, "signal for unknown session");
  }
  void end_pin_wait_by_server(const protocol::Uuid& session, const std::string& reason) override {
    if (gate_)
      gate_->ended_by_server(session, reason);
    else if (manager_.sessions.ended_by_server)
      manager_.sessions.ended_by_server(session, reason);
  }
  void end_pin_wait_on_disconnect() override {
    if (gate_)
      gate_->connection_lost();
    else if (manager_.sessions.connection_lost)
      manager_.sessions.connection_lost();
  }
  void pin_gate_require_proof(const protocol::Uuid& session) override {
    if (gate_)
      gate_->require_proof(session);
  }
  bool end_pin_wait_at_pc(std::string_view from) override {
    if (gate_ && gate_->end_at_pc)
      return gate_->end_at_pc(from);
    return HubOwners::end_pin_wait_at_pc(from);
  }
  void shared_state_set_callback(std::function<void(const PinFailure&)> callback) override {
    if (gate_ && gate_->set_wrong_pin_callback)
      gate_->set_wrong_pin_callback(std::move(callback));
  }
  bool apply_managed_config(const protocol::ManagedConfig& config) override {
    if (neighbours_.fixed_port_apply)
      neighbours_.fixed_port_apply(config.policy.fixed_udp_port);
    if (manager_.apply_managed)
      return manager_.apply_managed(config);
    std::lock_guard lock(mutex_);
    const bool changed = config.apps != apps_;
    apps_ = config.apps;
    return changed;
  }
  std::optional<std::string> app_icon_png(const protocol::RegisteredApp& app) override {
    return neighbours_.app_icon_png ? neighbours_.app_icon_png(app) : std::nullopt;
  }
  // The install downloads and replaces the program: off the link's threads, on one of its own
  // (which the process's end joins).
  void start_update(const std::string& sha256, const std::string& server) override {
    try {
      runtime::start_process_thread([sha256, server] { hub_update_task(server, sha256); });
    } catch (const std::system_error& e) {
      KLOG_WARN(kAgentTarget, fmt::format("could not start the update: {}", e.what()));
    }
  }
  void update_offer_received(const std::optional<protocol::UpdateOffered>& offer,
                             const std::string& server) override {
    hub::update_offer_received(offer, server);
  }
  void update_offer_forget() override { hub::update_offer_forget(); }
  // A listing takes seconds: on a thread of its own (which the process's end joins), never on the
  // connection's task.
  void list_installed_apps(uint64_t request, bool refresh, OutboxSender outbox) override {
    if (!neighbours_.list_installed_apps) {
      (void)outbox.send(protocol::to_server::InstalledApps{request, {}, false});
      return;
    }
    try {
      runtime::start_process_thread([list = neighbours_.list_installed_apps, request, refresh,
                                     outbox] { list(request, refresh, outbox); });
    } catch (const std::system_error& e) {
      KLOG_WARN(kAgentTarget, fmt::format("could not list the installed apps: {}", e.what()));
      (void)outbox.send(protocol::to_server::InstalledApps{request, {}, false});
    }
  }
  // The live connection hears of every record the sessions queue.
  void set_stats_wakeup(std::function<void()> wake) const {
    if (manager_.sessions.on_stats_queued)
      manager_.sessions.on_stats_queued(std::move(wake));
  }
  std::vector<protocol::SessionStats> take_session_stats() override {
    return manager_.sessions.take_stats ? manager_.sessions.take_stats()
                                        : std::vector<protocol::SessionStats>{};
  }
  std::vector<protocol::AppInfo> list_streamable_apps() override {
    return manager_.list_streamable_apps ? manager_.list_streamable_apps()
                                         : std::vector<protocol::AppInfo>{};
  }
  void end_sessions_on_pin_change() override {
    if (gate_)
      gate_->pin_changed();
  }

 private:
  // A PIN is set, or the PIN store does not read (read on every request: the PIN may change).
  bool pin_protected() const {
    if (!pin_folder_)
      return false;
    try {
      return state::read_pin_store(*pin_folder_).has_value();
    } catch (const Error& e) {
      KLOG_WARN(kAgentTarget, "cannot read the PIN settings: " + e.joined());
      return true;
    }
  }

  const RunModeNeighbours neighbours_;
  const RunModeApps manager_;  // the apps manager, window choice and the sessions
  const std::optional<std::filesystem::path> pin_folder_;
  std::optional<RunModeGate> gate_;  // set before the link starts, then only read
  std::mutex mutex_;
  std::vector<protocol::RegisteredApp> apps_;  // guarded by mutex_
};

// A quit stops the pairing at its next wait; a request already on its way gets this long to
// come back before the run mode ends without it.
constexpr auto kPairingStopLimit = 2s;

// Pairs this PC by code on a worker thread, raced against the quit channel: the new details, or
// none when a quit came first. The flow's error ends the run mode.
std::optional<state::StreamerConfig> pair_until_quit(const std::string& server,
                                                     const std::string& name,
                                                     PairingAsker asker,
                                                     const std::shared_ptr<QuitChannel>& quit) {
  struct Outcome {
    std::mutex mutex;
    bool done = false;                          // guarded by mutex
    std::optional<state::StreamerConfig> config;  // guarded by mutex
    std::exception_ptr error;                   // guarded by mutex
    std::condition_variable finished;
  };
  auto outcome = std::make_shared<Outcome>();
  std::stop_source stop;
  // The worker owns copies of everything it uses, so that it may outlive this call.
  std::thread worker([outcome, server, name, asker = std::move(asker), token = stop.get_token(),
                      quit] {
    std::optional<state::StreamerConfig> config;
    std::exception_ptr error;
    try {
      config = pairing_over_http(server, name, asker, PairingOptions{.stop = token});
    } catch (const PairingCancelled&) {
      // asked to quit: the run mode says so
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard lock(outcome->mutex);
      outcome->done = true;
      outcome->config = std::move(config);
      outcome->error = error;
    }
    outcome->finished.notify_all();
    quit->wake();
  });
  const auto done = [&] {
    std::lock_guard lock(outcome->mutex);
    return outcome->done;
  };
  bool quitting = false;
  while (!done()) {
    if (quit->wait_for(1s)) {
      quitting = true;
      break;
    }
  }
  if (quitting) {
    stop.request_stop();
    std::unique_lock lock(outcome->mutex);
    if (outcome->finished.wait_for(lock, kPairingStopLimit, [&] { return outcome->done; })) {
      lock.unlock();
      worker.join();
    } else {
      lock.unlock();
      // Still in a request: the process's end waits for it.
      runtime::join_at_process_end(std::move(worker));
    }
    return std::nullopt;
  }
  worker.join();
  std::lock_guard lock(outcome->mutex);
  if (outcome->error)
    std::rethrow_exception(outcome->error);
  return std::move(outcome->config);
}

// The folder the pairing moved to, when the marker beside the pairing file names one that exists.
std::optional<std::filesystem::path> moved_pairing_folder(const std::filesystem::path& pairing) {
  auto moved = state::check_moved_to_elevated(&state::read_machine_text, pairing);
  if (!moved || moved->empty())
    return std::nullopt;
  const std::filesystem::path folder(*moved);
  auto facts = platform::files().facts(folder);
  if (!facts.ok() || !facts->exists)
    return std::nullopt;
  return folder;
}

// The "layout" thread of an installed copy: after a while, an agent still installed under the old
// program name moves to the current one. The process's stop cuts its wait short, and then it
// moves nothing; the process's end joins it.
void spawn_layout_thread(std::string server) {
  try {
    runtime::start_process_thread([server = std::move(server)] {
      pthread_setname_np(pthread_self(), "layout");
      if (platform::clock().sleep_for(kLayoutDelay, runtime::process_stop_token()))
        move_agent_to_new_name(server);
    });
  } catch (const std::system_error& e) {
    KLOG_WARN(kTarget, fmt::format("could not start the layout thread: {}", e.what()));
  }
}

std::filesystem::path lock_folder() {
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && *dir)
    return dir;
  return std::filesystem::temp_directory_path();
}

// What the run mode's steps pass on to each other, from the paths it settles to the loop's end.
struct RunModeRun {
  const core::cmd::Run& options;
  core::StartupState& state;
  RunModeNeighbours neighbours;
  bool protected_level = false;
  state::ConfigPaths paths;
  std::shared_ptr<QuitChannel> quit;
  std::optional<asio::signal_set> signals;
  state::StreamerConfig config;
  std::unique_ptr<platform::FileLock> instance;
  std::shared_ptr<state::GamesStore> games;
  std::shared_ptr<HubShared> shared;
  std::function<size_t()> startable_apps;
  bool tray_started = false;
};

// At a protected run level the state lives in the administrators' folder.
void resolve_run_paths(RunModeRun& run, const core::Cli& cli) {
  const core::StartupState& state = run.state;
  run.protected_level = state.run_level && core::is_protected_level(*state.run_level);
  const std::optional<std::filesystem::path> protected_dir =
      run.protected_level ? std::optional(state::protected_state_dir()) : std::nullopt;
  run.paths = state::resolve_config_paths(protected_dir, cli.config, cli.settings);
}

// A copy started from the profile while the pairing moved to the administrators' folder runs the
// start checks instead: true when it did.
bool start_checks_where_pairing_moved(RunModeRun& run) {
  if (run.state.run_level != core::StartupRunLevel::Ordinary)
    return false;
  auto moved = moved_pairing_folder(run.paths.pairing_file);
  if (!moved)
    return false;
  run_start_checks(*moved, run.options.tray, run.state.args, run.neighbours.logon_task_notice);
  return true;
}

// Where a packaged program keeps its files, the codec decision, and the leftovers of earlier
// copies.
void prepare_this_pc(RunModeRun& run) {
  const state::ConfigPaths& paths = run.paths;
  if (core::running_from_package()) {
    KLOG_INFO(kTarget,
              fmt::format("running from the MSIX package: pairing {}, log {}",
                          store_package_data_dirs(paths.pairing_file).string(),
                          run.state.log_file ? store_package_data_dirs(*run.state.log_file).string()
                                             : std::string("none")));
  }
  // auto and av1 need the machine's decision, worked out on a thread of its own.
  const core::CodecChoice codec = run.options.codec;
  if ((codec == core::CodecChoice::Auto || codec == core::CodecChoice::Av1) &&
      run.neighbours.start_codec_choice) {
    run.neighbours.start_codec_choice(state::codec_choice_path(paths.pairing_file));
  }
  // The copies an earlier update left behind, and what the old direct login left.
  core::remove_update_leftovers(run.state.protected_flag);
  remove_direct_login(paths.pairing_file.parent_path());
}

// The quit channel; without a tray the system's requests to end feed it.
void listen_for_quit(RunModeRun& run) {
  run.quit = std::make_shared<QuitChannel>();
  // With a tray the quit comes from its menu; SIGINT and SIGTERM keep their console handling.
  if (run.options.tray)
    return;
  run.signals.emplace(run.state.runtime->context(), SIGTERM, SIGINT);
  run.signals->async_wait([quit = run.quit](const boost::system::error_code& ec, int signo) {
    if (ec)
      return;
    // Logged as the console control event it stands for (Ctrl+C, shutdown), then a quit.
    core::log_console_event(signo == SIGINT ? 0 : 6);
    quit->send();
  });
}

// The run options a sign-out at the tray starts the streamer again with: none at a protected
// level unless --protected-state asked for it.
std::optional<std::vector<std::string>> restart_args_of(const RunModeRun& run) {
  if (run.state.run_level.value_or(core::StartupRunLevel::Ordinary) !=
          core::StartupRunLevel::Ordinary &&
      !run.state.protected_flag)
    return std::nullopt;
  std::vector<std::string> args;
  if (run.state.protected_flag)
    args.push_back("--protected-state");
  if (run.options.name) {
    args.push_back("--name");
    args.push_back(*run.options.name);
  }
  args.push_back("--codec");
  args.push_back(std::string(core::codec_choice_name(run.options.codec)));
  if (run.options.audio_out) {
    args.push_back("--audio-out");
    args.push_back(*run.options.audio_out);
  }
  return args;
}

// The notification icon of run --tray, started once this copy is the only one (or the only one
// pairing).
void start_tray_if_asked(RunModeRun& run) {
  if (!run.options.tray || !run.neighbours.start_tray || run.tray_started)
    return;
  run.tray_started = true;
  run.neighbours.start_tray(
      {.quit = run.quit,
       .server = !run.config.server.empty() ? run.config.server : run.options.server.value_or(""),
       .pairing_file = run.paths.pairing_file,
       .settings_file = run.paths.settings_file,
       .pin_folder = state::pin_folder(run.paths.pairing_file),
       .log_file = run.state.tray_log_file,
       .restart_args = restart_args_of(run)});
}

// A fresh PC given a server pairs first, one pairing at a time on this PC: false when a quit came
// before the PC was connected.
bool pair_before_running(RunModeRun& run) {
  const bool through_tray = run.options.tray && run.neighbours.tray_pair_confirm;
  if (run.options.tray && !through_tray) {
    throw Error(
        "asking through the tray whether to connect this PC is not built into this program "
        "yet; start it without --tray to pair");
  }
  auto pairing_lock = single_instance("pairing");
  status_board_init(state::pairing_now_path(run.paths.pairing_file));
  // The code and the question whether to connect show through the tray, which runs from now on.
  if (through_tray)
    start_tray_if_asked(run);
  auto paired = pair_until_quit(
      *run.options.server, pc_name(run.options.name),
      through_tray ? run.neighbours.tray_pair_confirm : automatic_confirmer("run --server"),
      run.quit);
  if (!paired) {
    KLOG_INFO(kTarget, "ending before the PC was connected, as asked");
    return false;
  }
  state::save_streamer_config(*paired, run.paths.pairing_file);
  KLOG_INFO(kTarget, "connected to the user's account",
            {"pc", fmt::format("{} ({})", paired->name, paired->streamer_id.to_string())});
  pairing_lock.reset();
  run.config = std::move(*paired);
  return true;
}

// Why pairing details that do not read end the run mode, at a protected run level.
[[noreturn]] void throw_unread_pairing(Error e, std::optional<core::StartupRunLevel> level) {
  if (level == core::StartupRunLevel::ProtectedByFlag) {
    throw std::move(e).with_context(
        "running with administrator rights, Kestrovan reads its pairing only from the "
        "administrators' folder: as an administrator, run install-autostart --elevated (it moves "
        "this user's pairing there), or give --server to pair");
  }
  if (level == core::StartupRunLevel::Protected) {
    throw std::move(e).with_context(
        "running with administrator rights, Kestrovan reads its pairing only from the "
        "administrators' folder, and only the logon task that install-autostart --elevated sets "
        "up pairs there: start Kestrovan without \"Run as administrator\"");
  }
  throw std::move(e);
}

// The pairing details, or a pairing first: false when the run mode ends before it was connected.
bool read_or_pair(RunModeRun& run) {
  std::optional<Error> unread;
  try {
    run.config = state::load_streamer_config(run.paths.pairing_file);
  } catch (Error& e) {
    unread = std::move(e);
  }
  const auto level = run.state.run_level;
  const bool may_pair =
      level != core::StartupRunLevel::Protected && level != core::StartupRunLevel::Refused;
  if (unread && run.options.server && !std::filesystem::exists(run.paths.pairing_file) &&
      may_pair) {
    if (!pair_before_running(run))
      return false;
    unread.reset();
  }
  if (unread)
    throw_unread_pairing(std::move(*unread), level);
  return true;
}

// One streamer per pairing; the launcher's watch where this user's sign-in starts the streamer,
// and an installed copy's move to the current program name when it still runs under the old.
void claim_instance_and_watches(RunModeRun& run) {
  run.instance = single_instance(run.config.streamer_id.to_string());
  if (!run.protected_level && !core::running_from_package())
    spawn_launcher_watch();
  if (!run.protected_level &&
      (core::is_user_installed_agent() || core::is_machine_installed_agent()))
    spawn_layout_thread(run.config.server);
}

// The owners of what the hub link asks for: the apps manager and the sessions the main gives, and
// the admission gate in front of the sessions, built once with the shared state it publishes to.
std::shared_ptr<RunModeOwners> make_session_hooks(RunModeRun& run,
                                                  const state::Settings& settings) {
  RunModeApps apps = run.neighbours.apps ? run.neighbours.apps(settings, run.games) : RunModeApps{};
  run.startable_apps = apps.startable_apps;
  return std::make_shared<RunModeOwners>(std::move(run.neighbours), std::move(apps),
                                         state::pin_folder(run.paths.pairing_file));
}

void set_admission_gate(RunModeRun& run,
                        RunModeOwners& owners,
                        const std::optional<protocol::ManagedConfig>& kept) {
  // It publishes the PIN's state for the about message.
  if (auto make_gate = owners.gate_maker()) {
    owners.set_gate(
        make_gate(RunModeGateInputs{run.shared, state::pin_folder(run.paths.pairing_file),
                                    run.config.streamer_id, kept, owners.window_chosen()}));
  }
}

// The settings and the apps manager, the games seen before, the kept managed settings and the
// state the link's tasks share.
void build_shared_state(RunModeRun& run) {
  const state::ConfigPaths& paths = run.paths;
  const state::Settings settings = state::load_settings_file(paths.settings_file);
  // Read once for the process; the sessions' game watch remembers and forgets games in it.
  run.games = state::GamesStore::load(state::games_json_path(paths.pairing_file));
  // The owners take the neighbours over: the tray's watch is kept out first.
  const auto tray_watch = run.neighbours.tray_watch;
  auto owners = make_session_hooks(run, settings);
  run.shared = std::make_shared<HubShared>();
  run.shared->owners = owners;
  owners->set_stats_wakeup(stats_wakeup_for(run.shared));
  // The board writes pairing-now.json beside streamer.json (the setup window reads it).
  status_board_init(state::pairing_now_path(paths.pairing_file));
  run.shared->status = make_board_hub_status();
  run.shared->clock = &platform::clock();
  run.shared->managed_json = state::managed_json_path(paths.pairing_file);
  const auto kept = state::load_managed_config(run.shared->managed_json);
  if (kept) {
    (void)run.shared->owners->apply_managed_config(*kept);
    run.shared->status->set_account(kept->owner, kept->suspended);
  }
  set_admission_gate(run, *owners, kept);
  // The in-session banner ends sessions through the shared state (the tray's watch of it comes
  // with the tray).
  banner_set_watcher(run.shared);
  if (run.options.tray && tray_watch)
    tray_watch(run.shared);
  if (const size_t startable = run.startable_apps ? run.startable_apps() : 0; startable > 0)
    KLOG_INFO(kTarget, fmt::format("{} app(s) can be started on request", startable));
}

// How the connect loop ended, written by its completion on the runtime's thread.
struct LoopEnd {
  std::mutex mutex;
  bool done = false;         // guarded by mutex
  std::exception_ptr error;  // guarded by mutex
};

// The companion tasks and the connect loop, on one strand of the runtime.
std::shared_ptr<LoopEnd> spawn_link_tasks(RunModeRun& run) {
  auto strand = asio::make_strand(run.state.runtime->context());
  asio::co_spawn(strand, open_windows_watch(run.shared), asio::detached);
  asio::co_spawn(strand, pin_change_poll(run.shared), asio::detached);
  auto end = std::make_shared<LoopEnd>();
  asio::co_spawn(strand, hub_connect_loop(run.config, run.paths.pairing_file, run.shared),
                 [end, quit = run.quit](std::exception_ptr e) {
                   {
                     std::lock_guard lock(end->mutex);
                     end->done = true;
                     end->error = e;
                   }
                   quit->wake();
                 });
  return end;
}

// The connect loop raced against the quit channel; a quit says goodbye to the server, given a
// little while, and a loop that ended by itself ends the run mode with its error.
void run_loop_until_quit(RunModeRun& run) {
  const std::shared_ptr<LoopEnd> end = spawn_link_tasks(run);
  const auto loop_done = [&] {
    std::lock_guard lock(end->mutex);
    return end->done;
  };
  bool quitting = false;
  while (!loop_done()) {
    if (run.quit->wait_for(1s)) {
      quitting = true;
      break;
    }
  }
  if (quitting) {
    KLOG_INFO(kTarget, "ending, as asked");
    if (goodbye_begin("quit")) {
      const auto until = std::chrono::steady_clock::now() + kGoodbyeLimit;
      while (!loop_done() && std::chrono::steady_clock::now() < until) {
        // The request is still standing, so only the loop's end (or the limit) wakes this.
        run.quit->wait_woken_for(
            std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
      }
    }
    return;
  }
  std::exception_ptr error;
  {
    std::lock_guard lock(end->mutex);
    error = end->error;
  }
  if (error)
    std::rethrow_exception(error);
}

}  // namespace

std::shared_ptr<HubOwners> run_mode_owners(RunModeNeighbours neighbours,
                                           RunModeApps apps,
                                           std::optional<std::filesystem::path> pin_folder) {
  return std::make_shared<RunModeOwners>(std::move(neighbours), std::move(apps),
                                         std::move(pin_folder));
}

void QuitChannel::send() {
  {
    std::lock_guard lock(mutex_);
    requested_ = true;
  }
  changed_.notify_all();
}

bool QuitChannel::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return requested_ || woken_; });
  woken_ = false;
  return requested_;
}

void QuitChannel::wait_woken_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return woken_; });
  woken_ = false;
}

void QuitChannel::wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  changed_.notify_all();
}

std::unique_ptr<platform::FileLock> single_instance(const std::string& key) {
  auto& files = platform::files();
  auto deadline = platform::clock().steady_now();
  if (std::getenv("KESTROVAN_REPLACING")) {
    ::unsetenv("KESTROVAN_REPLACING");
    deadline += kReplacingWait;
  }
  auto lock = files.lock(lock_folder() / ("Kestrovan-Streamer-" + key), true, deadline);
  if (!lock) {
    if (lock.error().code == 1460)
      throw Error(kAlreadyRunning);
    throw Error(lock.error().text);
  }
  return std::move(lock).value();
}

namespace {

void stop_listening(RunModeRun& run) {
  if (run.signals)
    run.signals->cancel();
}

}  // namespace

std::optional<int> run_mode(const core::cmd::Run& options,
                            const core::Cli& cli,
                            core::StartupState& state,
                            RunModeNeighbours neighbours) {
  RunModeRun run{options, state, std::move(neighbours)};
  resolve_run_paths(run, cli);
  if (start_checks_where_pairing_moved(run))
    return std::nullopt;
  prepare_this_pc(run);
  listen_for_quit(run);
  if (!read_or_pair(run)) {
    stop_listening(run);
    return std::nullopt;
  }
  claim_instance_and_watches(run);
  start_tray_if_asked(run);
  build_shared_state(run);
  run_loop_until_quit(run);
  // The loop and its tasks are dropped with the runtime; the lock goes with `instance`.
  stop_listening(run);
  return std::nullopt;
}

}  // namespace kestrovan::hub
