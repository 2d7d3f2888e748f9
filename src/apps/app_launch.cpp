#include "apps/app_launch.h"

#include <algorithm>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "apps/app_icons.h"
#include "apps/app_matcher.h"
#include "apps/path_texts.h"
#include "apps/process_start.h"
#include "apps/window_list.h"
#include "apps/window_wait.h"
#include "base/ascii.h"
#include "base/log.h"
#include "platform/clock.h"
#include "platform/services.h"
#include "platform/shell.h"
#include "platform/window_queries.h"

namespace kestrovan::apps {
namespace {

constexpr char kTarget[] = "kestrovan_streamer::apps";
constexpr std::chrono::milliseconds kRound{250};
// How long a shown hidden window gets to come up before the app is started again.
constexpr std::chrono::seconds kHiddenWindowWait{3};
// A hidden window worth showing is at least this large.
constexpr int32_t kHiddenMinWidth = 300;
constexpr int32_t kHiddenMinHeight = 200;

std::string pid_list(const std::vector<platform::ProcessRef>& running) {
  std::string out;
  for (const auto& r : running)
    out += (out.empty() ? "" : ", ") + std::to_string(r.pid);
  return "[" + out + "]";
}

struct FoundApp {
  state::AppSpec app;
  std::vector<state::AppSpec> apps;
  uint64_t timeout_secs = 0;
};

std::optional<FoundApp> find_app(AppsManager& manager, uint64_t value) {
  auto settings = manager.apps_settings_snapshot();
  for (const auto& app : settings.list) {
    if (app_id(app.name) != value)
      continue;
    FoundApp found{app, settings.list, 0};
    found.timeout_secs = manager.app_launch_timeout(app.launch_timeout_secs);
    return found;
  }
  return std::nullopt;
}

// Step 8: among the hidden windows of the running processes, the one most worth showing.
std::optional<WindowId> hidden_window_to_show(const std::vector<platform::ProcessRef>& running) {
  std::vector<uint32_t> pids;
  for (const auto& r : running)
    pids.push_back(r.pid);
  std::optional<HiddenWindow> best;
  for (const auto& w : list_hidden_windows_of_processes(pids)) {
    if (w.owned_or_tool || w.width < kHiddenMinWidth || w.height < kHiddenMinHeight)
      continue;
    const int64_t area = int64_t{w.width} * w.height;
    if (!best || w.framed > best->framed ||
        (w.framed == best->framed && area >= int64_t{best->width} * best->height))
      best = w;
  }
  return best ? std::optional(best->window) : std::nullopt;
}

std::string failure_text(const state::AppSpec& app, const std::string& inner) {
  return fmt::format("cannot start {} ({}): {}", app.name, command_file_name(app.command), inner);
}

}  // namespace

std::string NoWindow::text() const {
  return fmt::format("{} was started but showed no window within {}s", name, secs);
}

std::string Stopped::text() const {
  return fmt::format("the session ended while {} was starting", name);
}

std::optional<std::string> launch_failure_reason(const LaunchResult& result) {
  if (std::holds_alternative<NoWindow>(result))
    return "app showed no window";
  if (const auto* stopped = std::get_if<Stopped>(&result))
    return "cannot open the app: " + stopped->text();
  const auto* error = std::get_if<LaunchError>(&result);
  if (!error)
    return std::nullopt;
  if (error->system_code == platform::win::kElevationRequired)
    return "app needs administrator";
  if (error->system_code == platform::win::kFileNotFound ||
      error->system_code == platform::win::kPathNotFound)
    return "app not found";
  return "cannot open the app: " + error->text;
}

namespace {

// What the steps of a launch hand each other.
struct LaunchSteps {
  AppsManager& manager;
  const std::atomic<bool>& ended;
  const LaunchTimings& timings;
  FoundApp found;
  ConsoleKind kind = 0;
  std::string command_name;
  std::string exe;                         // the exe the app's processes run
  std::optional<std::string> store_entry;  // the Store entry the command names, if any
  std::vector<platform::ProcessEntry> processes;
  std::vector<platform::ProcessRef> running;  // the app's processes already running
  bool own_processes = false;
  std::unordered_set<WindowId> open_before;  // the windows open before the start
  bool activation = false;                   // started by its AppUserModelID
  bool activation_found_running = false;     // and its package's process ran already

  const state::AppSpec& app() const { return found.app; }
};

// The console kind, and a window the running app has open already.
std::optional<LaunchResult> window_already_open(LaunchSteps& s) {
  const auto& app = s.app();
  s.kind = s.manager.app_console_kind(app);
  s.command_name = std::string(command_file_name(app.command));
  if (s.kind == 1) {
    KLOG_INFO(kTarget,
              "a console program: started in a console window of its own; console windows "
              "already open are not taken for it",
              {"app", app.name});
    return std::nullopt;
  }
  auto windows = list_open_windows();
  if (s.kind == 2)
    std::erase_if(windows,
                  [](const protocol::AppInfo& w) { return platform::is_console_window(w.id); });
  const auto claimed = claim_windows(s.found.apps, app, windows);
  if (!claimed.empty()) {
    KLOG_INFO(kTarget, "already running; streaming the window it has", {"app", app.name});
    return LaunchWindow{std::nullopt, claimed.front().id};
  }
  if (s.kind == 2)
    KLOG_INFO(kTarget,
              "a console program given something to run: started without a console window, as "
              "a script runs; console windows already open are not taken for it",
              {"app", app.name});
  return std::nullopt;
}

// The exe and the Store entry, the running processes of the app and whether the app's new
// windows may come from processes of its own.
void find_running_processes(LaunchSteps& s) {
  const auto& app = s.app();
  s.exe = app.match_exe.value_or(s.command_name);
  s.store_entry = apps_folder_aumid(app.command, app.args);
  const bool look =
      !(s.kind == 1 || s.store_entry || (s.kind == 2 && exe_names_match(s.exe, s.command_name)));
  if (look) {
    s.processes = platform::processes().list_processes();
    for (const auto& p : s.processes) {
      if (exe_names_match(s.exe, p.name))
        s.running.push_back({p.pid, p.start_time});
    }
  }
  s.own_processes = s.kind == 0 && !app.match_title &&
                    (!app.match_exe || ascii_iequal(*app.match_exe, s.command_name)) &&
                    !s.store_entry;
}

// A helper process's window of a running app, the best showing one.
std::optional<LaunchResult> helper_process_window(LaunchSteps& s) {
  const auto& app = s.app();
  if (!s.own_processes || s.running.empty() || !app.args.empty())
    return std::nullopt;
  std::unordered_set<uint32_t> trees;
  for (const auto& r : s.running) {
    for (const auto p : apps::process_descendants(r.pid, r.start_time, s.processes))
      trees.insert(p);
  }
  std::optional<std::pair<uint8_t, WindowId>> best;
  for (const auto& w : list_open_windows()) {
    const auto pid = window_app_process_id(w.id);
    if (!pid || !trees.contains(*pid) || platform::is_console_window(w.id) ||
        std::any_of(s.found.apps.begin(), s.found.apps.end(),
                    [&](const state::AppSpec& a) { return app_spec_matches_window(a, w); }))
      continue;
    const auto rank = platform::showing_rank(platform::window_visibility(w.id));
    if (rank && (!best || *rank < best->first))
      best = std::pair(*rank, w.id);
  }
  if (!best)
    return std::nullopt;
  KLOG_INFO(kTarget, "already running; streaming the window it has, a helper process's",
            {"app", app.name}, {"running", pid_list(s.running)},
            {"window", platform::window_hex(best->second)},
            {"helper", fmt::format("{}", window_app_process_id(best->second).value_or(0))});
  return LaunchWindow{std::nullopt, best->second};
}

// A hidden window of the running app, shown instead of a second start when it comes up in time.
std::optional<LaunchResult> show_running_apps_hidden_window(LaunchSteps& s) {
  const auto& app = s.app();
  if (s.running.empty() || !app.args.empty())
    return std::nullopt;
  const auto hidden = hidden_window_to_show(s.running);
  if (!hidden || !show_hidden_window(*hidden))
    return std::nullopt;
  auto& clock = platform::clock();
  const auto until = clock.steady_now() + kHiddenWindowWait;
  while (clock.steady_now() < until) {
    for (const auto& w : list_open_windows()) {
      const bool claimed =
          w.id == *hidden || (app_spec_matches_window(app, w) &&
                              !(!app.match_title && titled_app_takes_window(s.found.apps, app, w)));
      if (!claimed)
        continue;
      KLOG_INFO(kTarget,
                "already running without a window to show: showed its hidden window instead "
                "of starting it again; hidden again when the session ends",
                {"app", app.name}, {"running", pid_list(s.running)},
                {"window", platform::window_hex(w.id)});
      return ShownHidden{*hidden, w.id};
    }
    if (s.ended.load())
      break;
    clock.sleep_for(kRound);
  }
  KLOG_INFO(kTarget, "its hidden window did not come up; starting it again instead",
            {"app", app.name}, {"window", platform::window_hex(*hidden)});
  return std::nullopt;
}

// The launch's process matcher: the root's program, the AppUserModelID (the Store entry, else
// the root's) and the root's creation time.
void note_process_matcher(LaunchSteps& s, Launch& launch, const std::string& program) {
  const auto identity = s.manager.process_identity(launch.root.pid);
  const std::string image = identity.image_path.value_or(program);
  std::optional<std::string> aumid = s.store_entry ? s.store_entry : identity.aumid;
  launch.matcher.emplace(image, aumid, launch.root.start_time);
  KLOG_INFO(kTarget,
            "a new window of a process of the app's own is the app's too, whoever started that "
            "process: in its installation folder, the same program, or the same "
            "AppUserModelID",
            {"app", s.app().name}, {"program", image},
            {"by_folder", launch.matcher->install_folder.has_value()},
            {"by_app_id", launch.matcher->app_user_model_id.has_value()});
}

// A Store app started by its AppUserModelID: the activated process is the root, its image name
// the exe, and there is no job (the package's process is not ours to put in one). False, after
// the warning, when the activation failed: the entry's command is started instead.
bool activate_store_entry(LaunchSteps& s, Launch& launch) {
  const auto& app = s.app();
  auto& processes = platform::processes();
  const auto before = processes.list_processes();
  auto activated = platform::shell().activate_store_app(*s.store_entry, "");
  if (!activated) {
    KLOG_WARN(kTarget,
              fmt::format("could not start it by its AppUserModelID ({}); starting it through "
                          "Explorer, as its entry says",
                          activated.error().text),
              {"app", app.name});
    return false;
  }
  const uint32_t pid = *activated;
  std::string exe;
  std::optional<uint64_t> start_time;
  for (const auto& p : processes.list_processes()) {
    if (p.pid == pid) {
      exe = p.name;
      start_time = p.start_time;
      break;
    }
  }
  const bool already_running =
      std::any_of(before.begin(), before.end(), [&](const platform::ProcessEntry& p) {
        return p.pid == pid && (!start_time || p.start_time == *start_time);
      });
  KLOG_INFO(kTarget, "activated its package: the app's own process, whose window is the app's",
            {"app", app.name}, {"pid", pid}, {"exe", exe}, {"already_running", already_running});
  launch.name = app.name;
  launch.exe = exe;
  launch.root = {pid, start_time.value_or(0)};
  launch.already_running = false;
  s.activation = true;
  s.activation_found_running = already_running;
  return true;
}

// The start: the windows open before it, the process, its job and root, and the process matcher
// of an app whose new windows may come from processes of its own. The failure, if it failed.
std::optional<LaunchResult> start_app_and_record(LaunchSteps& s, Launch& launch) {
  const auto& app = s.app();
  for (const auto& w : list_open_windows())
    s.open_before.insert(w.id);
  const std::string program = app_program_path(app.command);
  if (s.store_entry && activate_store_entry(s, launch)) {
    note_process_matcher(s, launch, program);
    return std::nullopt;
  }
  auto started = start_app_process(app, program, s.kind);
  if (auto* failure = std::get_if<StartFailure>(&started))
    return LaunchError{failure_text(app, failure->text), failure->system_code};
  auto& record = std::get<StartRecord>(started);
  launch.name = app.name;
  launch.exe = s.exe;
  launch.job = apps::put_app_in_job(record.pid);
  launch.root = {record.pid, platform::processes().process_start_time(record.pid)};
  launch.already_running = !s.running.empty();
  KLOG_INFO(kTarget, "started " + s.command_name, {"app", app.name}, {"pid", record.pid},
            {"job", launch.job != nullptr}, {"console", s.kind != 0},
            {"console_window", s.kind == 1});
  s.manager.push_started_process(std::move(record.child));
  if (s.own_processes)
    note_process_matcher(s, launch, program);
  return std::nullopt;
}

// The wait for a window of the start that can be taken as the app's.
LaunchResult wait_for_started_window(LaunchSteps& s, Launch launch) {
  const auto& app = s.app();
  const WindowWaitInputs inputs{.app = app,
                                .apps = s.found.apps,
                                .kind = s.kind,
                                .own_processes = s.own_processes,
                                .running = s.running,
                                .open_before = s.open_before,
                                .activation = s.activation,
                                .activation_found_running = s.activation_found_running,
                                .root = launch.root,
                                .job = launch.job.get(),
                                .matcher = launch.matcher,
                                .timeout_secs = s.found.timeout_secs,
                                .ended = s.ended,
                                .manager = s.manager,
                                .timings = s.timings};
  const auto waited = wait_for_app_window(inputs);
  // A package that ran already was not started by this launch: nothing of it is to be closed.
  std::optional<Launch> started;
  if (!s.activation_found_running)
    started = std::move(launch);
  if (std::holds_alternative<WaitTimedOut>(waited))
    return NoWindow{app.name, s.found.timeout_secs, std::move(started)};
  if (std::holds_alternative<WaitStopped>(waited))
    return Stopped{app.name, std::move(started)};
  const auto taken = std::get<TakenWindow>(waited);
  if (s.activation_found_running)
    return LaunchWindow{std::nullopt, taken.window};
  if (taken.not_new)
    return LaunchWindow{std::move(started), taken.window};
  s.manager.set_window_app_name(taken.window, app.name);
  return LaunchWindow{std::move(started), taken.window};
}

}  // namespace

LaunchResult launch_app_for_session(AppsManager& manager,
                                    uint64_t app_value,
                                    const std::atomic<bool>& ended,
                                    const LaunchTimings& timings) {
  // A window the viewer picked.
  if (!is_app_id(app_value))
    return LaunchWindow{std::nullopt, app_value};
  auto found = find_app(manager, app_value);
  if (!found)
    return LaunchError{
        fmt::format("app {:#x} is not in the list of apps this streamer can start", app_value),
        std::nullopt};
  LaunchSteps s{manager, ended, timings, std::move(*found)};
  if (auto open = window_already_open(s))
    return std::move(*open);
  find_running_processes(s);
  if (auto helper = helper_process_window(s))
    return std::move(*helper);
  if (auto shown = show_running_apps_hidden_window(s))
    return std::move(*shown);
  if (!s.running.empty())
    KLOG_INFO(kTarget,
              "already running without a window to show: starting it again to show it; its own "
              "processes stay when the session ends",
              {"app", s.app().name}, {"running", pid_list(s.running)});
  if (ended.load())
    return Stopped{s.app().name, std::nullopt};
  Launch launch;
  if (auto failed = start_app_and_record(s, launch))
    return std::move(*failed);
  return wait_for_started_window(s, std::move(launch));
}

uint64_t app_window_gone_fallback(AppsManager& manager, uint64_t app_value) {
  if (is_app_id(app_value))
    return app_value;
  const auto entry = manager.listed_window_app(app_value);
  if (!entry)
    return app_value;
  const auto offer = manager.last_offer();
  const bool still_listed = offer.contains(app_value);
  if (still_listed && platform::window_has_process(app_value))
    return app_value;
  KLOG_INFO(kTarget, "the window asked for has gone; its app is opened as it is now",
            {"window", platform::window_hex(app_value)}, {"entry", fmt::format("{:#x}", *entry)},
            {"still_listed", still_listed});
  return *entry;
}

}  // namespace kestrovan::apps
