#include "session/session_record.h"

#include <algorithm>

#include <fmt/format.h>

#include "apps/app_jobs.h"
#include "apps/games.h"
#include "apps/session_end.h"
#include "base/ascii.h"
#include "base/log.h"
#include "base/path_text.h"
#include "platform/services.h"
#include "runtime/blocking.h"
#include "runtime/clock_wait.h"
#include "session/session_log.h"

namespace kestrovan::session {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

bool same_name(std::string_view a, std::string_view b) {
  return ascii_iequal(a, b);
}

bool same_root(const apps::Launch& a, const apps::Launch& b) { return a.root == b.root; }

template <class T>
bool contains(const std::vector<T>& v, const T& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

void add_exe_name(SessionAppRecord& record, std::string name) {
  for (const auto& have : record.exe_names) {
    if (same_name(have, name))
      return;
  }
  record.exe_names.push_back(std::move(name));
}

std::vector<std::string> describe(std::span<const WindowId> list,
                                  std::span<const platform::ProcessEntry> processes,
                                  std::span<const apps::TopLevelWindow> windows,
                                  const SessionAppRecord& record,
                                  std::span<const apps::SnapshotProcess> snapshot) {
  std::vector<std::string> out;
  for (const WindowId w : list) {
    std::string class_text = "shown by the start";
    for (const auto& tw : windows) {
      if (tw.window == w) {
        if (auto c = apps::classify_hidden_window(record, tw, snapshot))
          class_text = *c;
      }
    }
    out.push_back(window_description(w, processes, windows, class_text));
  }
  return out;
}

std::string joined(const std::vector<std::string>& texts) { return fmt::format("{}", fmt::join(texts, ", ")); }

}  // namespace

std::vector<apps::SnapshotProcess> snapshot_processes(
    std::span<const platform::ProcessEntry> processes) {
  std::vector<apps::SnapshotProcess> out;
  out.reserve(processes.size());
  for (const auto& p : processes)
    out.push_back({p.pid, p.parent, p.start_time, p.name, std::nullopt});
  return out;
}

std::vector<WindowId> footprint_windows(const SessionAppRecord& record,
                                        std::span<const platform::ProcessEntry> processes,
                                        std::span<const apps::TopLevelWindow> windows) {
  apps::FootprintSnapshot snapshot;
  snapshot.processes = snapshot_processes(processes);
  snapshot.windows.assign(windows.begin(), windows.end());
  for (const apps::Launch* launch : apps::record_launches(record)) {
    for (const uint32_t pid : apps::job_process_ids(launch->job.get())) {
      if (!contains(snapshot.job_pids, pid))
        snapshot.job_pids.push_back(pid);
    }
  }
  return apps::footprint_windows(record, snapshot);
}

SessionMachine system_session_machine() {
  SessionMachine m;
  m.list_processes = [] { return platform::processes().list_processes(); };
  m.list_windows = [] { return apps::list_top_level_windows(); };
  m.window_app_process_id = [](WindowId w) { return apps::window_app_process_id(w); };
  m.hide_windows = [](std::span<const WindowId> w) { apps::hide_windows(w); };
  m.footprint_windows = [](const SessionAppRecord& r,
                           std::span<const platform::ProcessEntry> p,
                           std::span<const apps::TopLevelWindow> w) {
    return footprint_windows(r, p, w);
  };
  m.game_config_store_exes = [] { return apps::game_config_store_exes(); };
  return m;
}

StartSnapshot take_start_snapshot(const SessionMachine& machine,
                                  std::span<const std::string> remembered_games) {
  StartSnapshot out;
  for (const auto& p : machine.list_processes())
    out.record.start_processes.insert(ProcKey{p.pid, p.start_time});
  for (const auto& w : machine.list_windows())
    out.record.start_windows[w.window] = apps::StartWindow{w.app_process_id, w.visible};
  for (const auto& g : remembered_games)
    out.games.insert(g);
  if (machine.game_config_store_exes) {
    for (auto& g : machine.game_config_store_exes())
      out.games.insert(std::move(g));
  }
  return out;
}

void StartWatchList::add(std::span<const WindowId> windows) {
  std::lock_guard lock(mutex_);
  for (const WindowId w : windows) {
    if (!contains(windows_, w))
      windows_.push_back(w);
  }
}

std::vector<WindowId> StartWatchList::windows() const {
  std::lock_guard lock(mutex_);
  return windows_;
}

asio::awaitable<void> session_deadline_task(SessionAppRecord record,
                                            std::shared_ptr<StartWatchList> list,
                                            std::shared_ptr<const SessionMachine> machine,
                                            platform::Clock& clock) {
  auto shared_record = std::make_shared<const SessionAppRecord>(std::move(record));
  const auto started = clock.steady_now();
  for (const auto mark : {2s, 5s, 10s}) {
    co_await runtime::sleep_until(clock, started + mark);
    auto look = [shared_record, machine] {
      const auto processes = machine->list_processes();
      const auto windows = machine->list_windows();
      return machine->footprint_windows(*shared_record, processes, windows);
    };
    auto seen = co_await runtime::run_blocking(std::move(look));
    list->add(seen);
  }
}

void merge_app_record(SessionAppRecord& record, const SessionAppRecord& other) {
  for (const auto& launch : other.launches) {
    const bool known =
        (record.main_launch && same_root(*record.main_launch, launch)) ||
        std::any_of(record.launches.begin(), record.launches.end(),
                    [&](const apps::Launch& l) { return same_root(l, launch); });
    if (!known)
      record.launches.push_back(launch);
  }
  if (other.main_launch)
    set_main_launch(record, *other.main_launch);
  for (const auto& key : other.processes) {
    if (!contains(record.processes, key))
      record.processes.push_back(key);
  }
  for (const auto& name : other.exe_names)
    add_exe_name(record, name);
  for (const WindowId w : other.shown_windows) {
    if (!contains(record.shown_windows, w))
      record.shown_windows.push_back(w);
  }
}

void set_main_launch(SessionAppRecord& record, apps::Launch launch) {
  if (record.main_launch && !same_root(*record.main_launch, launch)) {
    const bool listed = std::any_of(record.launches.begin(), record.launches.end(),
                                    [&](const apps::Launch& l) {
                                      return same_root(l, *record.main_launch);
                                    });
    if (!listed)
      record.launches.push_back(std::move(*record.main_launch));
  }
  record.main_launch = std::move(launch);
}

bool note_window_process(SessionAppRecord& record,
                         uint32_t pid,
                         uint64_t created,
                         std::string_view exe_path,
                         uint64_t session_start) {
  if (!record.start_processes.empty()) {
    const auto ran_before =
        std::any_of(record.start_processes.begin(), record.start_processes.end(),
                    [&](const ProcKey& k) {
                      return k.pid == pid && (k.created == created || k.created == 0 || created == 0);
                    });
    if (ran_before)
      return false;
  } else if (created == 0 || created < session_start) {
    // Without a start snapshot, only a process known to have started with the session is taken
    // for the session's: a user's own program is never closed on a guess.
    return false;
  }
  const ProcKey key{pid, created};
  if (!contains(record.processes, key))
    record.processes.push_back(key);
  add_exe_name(record, std::string(file_name_of(exe_path)));
  return true;
}

WindowProcess window_process(WindowId window, const SessionMachine& machine) {
  WindowProcess out;
  out.pid = machine.window_app_process_id(window);
  if (out.pid)
    out.processes = machine.list_processes();
  return out;
}

void note_streamed_window(const protocol::Uuid& session_id,
                          SessionAppRecord& record,
                          WindowId window,
                          uint64_t session_start,
                          const WindowProcess& process) {
  const auto& pid = process.pid;
  if (!pid)
    return;
  const auto& processes = process.processes;
  const auto it = std::find_if(processes.begin(), processes.end(),
                               [&](const platform::ProcessEntry& p) { return p.pid == *pid; });
  if (it == processes.end())
    return;
  if (note_window_process(record, it->pid, it->start_time, it->name, session_start)) {
    KLOG_INFO(kSessionLogTarget,
              "the window's process started with the session: it is closed when the session ends",
              {"id", session_id.to_string()}, {"window", fmt::format("{:#x}", window)},
              {"pid", *pid});
  }
}

bool record_owns_process(const SessionAppRecord& record,
                         uint32_t pid,
                         std::span<const platform::ProcessEntry> processes) {
  for (const apps::Launch* launch : apps::record_launches(record)) {
    const apps::AppProcessRecord app{launch->root.pid, launch->root.start_time, launch->job.get()};
    if (apps::app_owns_process(processes, pid, app))
      return true;
  }
  return false;
}

std::vector<SessionAppRecord> records_of_window_process(apps::AppsManager& manager,
                                                        const WindowProcess& process) {
  if (!process.pid)
    return {};
  return apps::apps_records_for_process(manager, *process.pid, process.processes);
}

void adopt_parked_records(apps::AppsManager& manager,
                          SessionAppRecord& record,
                          uint64_t app_value,
                          std::vector<SessionAppRecord> found,
                          std::optional<SessionAppRecord> leftover) {
  for (const auto& other : found)
    merge_app_record(record, other);
  if (auto returned = apps::apps_viewer_returned(manager, app_value))
    merge_app_record(record, *returned);
  if (leftover)
    merge_app_record(record, *leftover);
}

std::string window_description(WindowId window,
                               std::span<const platform::ProcessEntry> processes,
                               std::span<const apps::TopLevelWindow> windows,
                               const std::string& class_text) {
  std::string exe = "?";
  for (const auto& w : windows) {
    if (w.window != window)
      continue;
    for (const auto& p : processes) {
      if (p.pid == w.app_process_id)
        exe = p.name;
    }
  }
  return fmt::format("{:#x} {} ({})", window, exe, class_text);
}

void did_not_open_cleanup(const SessionAppRecord& record,
                          const std::optional<std::vector<WindowId>>& watch_windows,
                          const protocol::Uuid& session_id,
                          const SessionMachine& machine) {
  const std::string id = session_id.to_string();
  const auto processes = machine.list_processes();
  const auto windows = machine.list_windows();
  const auto snapshot = snapshot_processes(processes);
  std::vector<WindowId> hide = machine.footprint_windows(record, processes, windows);

  std::vector<std::string> not_put_back;
  for (const auto& w : windows) {
    if (!w.visible || contains(hide, w.window))
      continue;
    if (auto c = apps::classify_hidden_window(record, w, snapshot))
      not_put_back.push_back(window_description(w.window, processes, windows, *c));
  }
  if (!not_put_back.empty()) {
    KLOG_INFO(kSessionLogTarget, "not put back", {"session", id},
              {"windows", joined(not_put_back)},
              {"found_processes", record.start_processes.size()},
              {"found_windows", record.start_windows.size()});
  }

  if (watch_windows) {
    std::vector<WindowId> late;
    std::vector<WindowId> seen;
    for (const WindowId w : hide)
      (contains(*watch_windows, w) ? seen : late).push_back(w);
    if (!late.empty()) {
      KLOG_INFO(kSessionLogTarget, "left as they are: they came up later than a start's launcher would",
                {"session", id}, {"windows", joined(describe(late, processes, windows, record, snapshot))});
    }
    hide = std::move(seen);
  }
  if (hide.empty()) {
    KLOG_INFO(kSessionLogTarget, "the app did not open; nothing it showed is left to hide",
              {"session", id});
    return;
  }
  KLOG_INFO(kSessionLogTarget,
            fmt::format("the app did not open; hiding again {} window(s) it showed", hide.size()),
            {"session", id});
  machine.hide_windows(hide);
}

}  // namespace kestrovan::session
