#include "apps/app_launch.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "apps/app_icons.h"
#include "apps/app_matcher.h"
#include "apps/path_texts.h"
#include "apps/process_start.h"
#include "apps/window_list.h"
#include "apps/window_wait.h"
#include "base/ascii.h"
#include "base/log.h"
#include "core/window_helpers.h"
#include "platform/clock.h"
#include "platform/services.h"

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

LaunchResult launch_app_for_session(AppsManager& manager,
                                    uint64_t app_value,
                                    const std::atomic<bool>& ended,
                                    const LaunchTimings& timings) {
  // 1. A window the viewer picked.
  if (!is_app_id(app_value))
    return LaunchWindow{std::nullopt, app_value};
  // 2. The app.
  auto found = find_app(manager, app_value);
  if (!found)
    return LaunchError{
        fmt::format("app {:#x} is not in the list of apps this streamer can start", app_value),
        std::nullopt};
  const state::AppSpec& app = found->app;
  const auto& apps = found->apps;
  // 3. Console kind.
  const ConsoleKind kind = manager.app_console_kind(app);
  const std::string command_name(command_file_name(app.command));
  // 4. Already running, by window.
  if (kind == 1) {
    KLOG_INFO(kTarget,
              "a console program: started in a console window of its own; console windows "
              "already open are not taken for it",
              {"app", app.name});
  } else {
    auto windows = list_open_windows();
    if (kind == 2)
      std::erase_if(windows,
                    [](const protocol::AppInfo& w) { return core::is_console_window(w.id); });
    const auto claimed = claim_windows(apps, app, windows);
    if (!claimed.empty()) {
      KLOG_INFO(kTarget, "already running; streaming the window it has", {"app", app.name});
      return LaunchWindow{std::nullopt, claimed.front().id};
    }
    if (kind == 2)
      KLOG_INFO(kTarget,
                "a console program given something to run: started without a console window, as "
                "a script runs; console windows already open are not taken for it",
                {"app", app.name});
  }
  // 5. The exe and the Store entry.
  const std::string exe = app.match_exe.value_or(command_name);
  const auto store_entry = apps_folder_aumid(app.command, app.args);
  // 6. Running processes of the app.
  std::vector<platform::ProcessRef> running;
  const bool look =
      !(kind == 1 || store_entry || (kind == 2 && exe_names_match(exe, command_name)));
  std::vector<platform::ProcessEntry> processes;
  if (look) {
    processes = platform::processes().list_processes();
    for (const auto& p : processes) {
      if (exe_names_match(exe, p.name))
        running.push_back({p.pid, p.start_time});
    }
  }
  // 7. Own-processes flag, and a helper process's window of a running app.
  const bool own_processes = kind == 0 && !app.match_title &&
                             (!app.match_exe || ascii_iequal(*app.match_exe, command_name)) &&
                             !store_entry;
  if (own_processes && !running.empty() && app.args.empty()) {
    std::unordered_set<uint32_t> trees;
    for (const auto& r : running) {
      for (const auto p : apps::process_descendants(r.pid, r.start_time, processes))
        trees.insert(p);
    }
    std::optional<std::pair<uint8_t, WindowId>> best;
    for (const auto& w : list_open_windows()) {
      const auto pid = window_app_process_id(w.id);
      if (!pid || !trees.contains(*pid) || core::is_console_window(w.id) ||
          std::any_of(apps.begin(), apps.end(),
                      [&](const state::AppSpec& a) { return app_spec_matches_window(a, w); }))
        continue;
      const auto rank = core::showing_rank(core::window_visibility(w.id));
      if (rank && (!best || *rank < best->first))
        best = std::pair(*rank, w.id);
    }
    if (best) {
      KLOG_INFO(kTarget, "already running; streaming the window it has, a helper process's",
                {"app", app.name}, {"running", pid_list(running)}, {"window", platform::window_hex(best->second)},
                {"helper", fmt::format("{}", window_app_process_id(best->second).value_or(0))});
      return LaunchWindow{std::nullopt, best->second};
    }
  }
  // 8. A hidden window of the running app.
  if (!running.empty() && app.args.empty()) {
    if (const auto hidden = hidden_window_to_show(running); hidden && show_hidden_window(*hidden)) {
      auto& clock = platform::clock();
      const auto until = clock.steady_now() + kHiddenWindowWait;
      while (clock.steady_now() < until) {
        for (const auto& w : list_open_windows()) {
          const bool claimed =
              w.id == *hidden || (app_spec_matches_window(app, w) &&
                                  !(!app.match_title && titled_app_takes_window(apps, app, w)));
          if (!claimed)
            continue;
          KLOG_INFO(kTarget,
                    "already running without a window to show: showed its hidden window instead "
                    "of starting it again; hidden again when the session ends",
                    {"app", app.name}, {"running", pid_list(running)}, {"window", platform::window_hex(w.id)});
          return ShownHidden{*hidden, w.id};
        }
        if (ended.load())
          break;
        clock.sleep_for(kRound);
      }
      KLOG_INFO(kTarget, "its hidden window did not come up; starting it again instead",
                {"app", app.name}, {"window", platform::window_hex(*hidden)});
    }
  }
  // 9.
  if (!running.empty())
    KLOG_INFO(kTarget,
              "already running without a window to show: starting it again to show it; its own "
              "processes stay when the session ends",
              {"app", app.name}, {"running", pid_list(running)});
  // 10.
  if (ended.load())
    return Stopped{app.name, std::nullopt};
  // 11. The windows open before the start.
  std::unordered_set<WindowId> open_before;
  for (const auto& w : list_open_windows())
    open_before.insert(w.id);
  // 12. Start. Activating a Store app is not possible on this machine: its entry's command (the
  // Explorer with its "shell:appsfolder\" argument) is started as it is.
  const std::string program = app_program_path(app.command);
  auto started = start_app_process(app, program, kind);
  if (auto* failure = std::get_if<StartFailure>(&started))
    return LaunchError{failure_text(app, failure->text), failure->system_code};
  auto& record = std::get<StartRecord>(started);
  // 13. The job, the root's start time, the record.
  Launch launch;
  launch.name = app.name;
  launch.exe = exe;
  launch.job = apps::put_app_in_job(record.pid);
  launch.root = {record.pid, platform::processes().process_start_time(record.pid)};
  launch.already_running = !running.empty();
  KLOG_INFO(kTarget, "started " + command_name, {"app", app.name}, {"pid", record.pid},
            {"job", launch.job != nullptr}, {"console", kind != 0}, {"console_window", kind == 1});
  manager.push_started_process(std::move(record.child));
  // 14. The process matcher.
  if (own_processes) {
    const auto identity = manager.process_identity(launch.root.pid);
    const std::string image = identity.image_path.value_or(program);
    std::optional<std::string> aumid = store_entry ? store_entry : identity.aumid;
    launch.matcher.emplace(image, aumid, launch.root.start_time);
    KLOG_INFO(kTarget,
              "a new window of a process of the app's own is the app's too, whoever started that "
              "process: in its installation folder, the same program, or the same "
              "AppUserModelID",
              {"app", app.name}, {"program", image},
              {"by_folder", launch.matcher->install_folder.has_value()},
              {"by_app_id", launch.matcher->app_user_model_id.has_value()});
  }
  // 15. The wait.
  const WindowWaitInputs inputs{.app = app,
                                .apps = apps,
                                .kind = kind,
                                .own_processes = own_processes,
                                .running = running,
                                .open_before = open_before,
                                .activation = false,
                                .activation_found_running = false,
                                .root = launch.root,
                                .job = launch.job.get(),
                                .matcher = launch.matcher,
                                .timeout_secs = found->timeout_secs,
                                .ended = ended,
                                .manager = manager,
                                .timings = timings};
  const auto waited = wait_for_app_window(inputs);
  if (std::holds_alternative<WaitTimedOut>(waited))
    return NoWindow{app.name, found->timeout_secs, std::move(launch)};
  if (std::holds_alternative<WaitStopped>(waited))
    return Stopped{app.name, std::move(launch)};
  const auto taken = std::get<TakenWindow>(waited);
  if (taken.not_new)
    return LaunchWindow{std::move(launch), taken.window};
  manager.set_window_app_name(taken.window, app.name);
  return LaunchWindow{std::move(launch), taken.window};
}

uint64_t app_window_gone_fallback(AppsManager& manager, uint64_t app_value) {
  if (is_app_id(app_value))
    return app_value;
  const auto entry = manager.listed_window_app(app_value);
  if (!entry)
    return app_value;
  const auto offer = manager.last_offer();
  const bool still_listed = offer.contains(app_value);
  if (still_listed && core::window_has_process(app_value))
    return app_value;
  KLOG_INFO(kTarget, "the window asked for has gone; its app is opened as it is now",
            {"window", platform::window_hex(app_value)}, {"entry", fmt::format("{:#x}", *entry)},
            {"still_listed", still_listed});
  return *entry;
}

}  // namespace kestrovan::apps
