#include "apps/session_end.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <stop_token>
#include <thread>

#include "apps/app_jobs.h"
#include "apps/app_matcher.h"
#include "base/log.h"

namespace kestrovan::apps {
namespace {

constexpr char kTarget[] = "kestrovan_streamer::apps";
constexpr char kNobodyCameBack[] = "nobody came back; ";
// How long the close job waits for what it ended to be collected.
constexpr std::chrono::milliseconds kReapGrace{2000};

// Seconds of a setting as a duration that later sums and conversions to milliseconds cannot
// overflow (a year is far beyond any useful setting).
std::chrono::seconds setting_secs(uint64_t secs) {
  constexpr uint64_t kMax = 365ull * 24 * 3600;
  return std::chrono::seconds(static_cast<int64_t>(std::min(secs, kMax)));
}

struct CloseSettings {
  state::CloseOnDisconnect rule = state::CloseOnDisconnect::Launched;
  uint64_t grace_secs = 0;
  uint64_t wait_secs = 0;
};

bool launch_owns(const Launch& launch,
                 uint32_t pid,
                 std::span<const platform::ProcessEntry> processes) {
  const apps::AppProcessRecord app{launch.root.pid, launch.root.start_time, launch.job.get()};
  return apps::app_owns_process(processes, pid, app);
}

// The late-window watches of close jobs: nobody waits for them, but they are stopped and joined
// at the process's end (and by stop_close_watches) rather than left to run past it.
struct CloseWatches {
  std::mutex mutex;
  std::vector<std::pair<std::shared_ptr<std::atomic<bool>>, std::jthread>> threads;
};
CloseWatches& close_watches() {
  static CloseWatches watches;
  return watches;
}

void start_close_watch(apps::WatchContext context) {
  auto& watches = close_watches();
  std::lock_guard lock(watches.mutex);
  std::erase_if(watches.threads, [](auto& entry) { return entry.first->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  watches.threads.emplace_back(
      done, std::jthread([context = std::move(context), done](std::stop_token stop) mutable {
        apps::job_watch_thread(std::move(context), stop);
        done->store(true);
      }));
}

}  // namespace

void stop_close_watches() {
  auto& watches = close_watches();
  std::vector<std::pair<std::shared_ptr<std::atomic<bool>>, std::jthread>> threads;
  {
    std::lock_guard lock(watches.mutex);
    threads.swap(watches.threads);
  }
  for (auto& [done, thread] : threads)
    thread.request_stop();
  // Joined as they go out of scope.
}

// The manager's parked records, for the operations of this file only.
struct PendingAccess {
  static CloseSettings settings(const AppsManager& m) {
    std::shared_lock lock(m.settings_);
    return {m.settings_value_.close_on_disconnect, m.settings_value_.close_grace_secs,
            m.settings_value_.reconnect_wait_secs};
  }

  static SessionEndOutcome session_ended(AppsManager& m,
                                         uint64_t app_value,
                                         bool wait_for_return,
                                         SessionAppRecord record,
                                         WindowId streamed_window) {
    const auto settings = PendingAccess::settings(m);
    // The handles of started processes that have exited are closed.
    (void)m.release_ended_processes();
    SessionEndOutcome outcome = EndNothing{};
    {
      std::lock_guard lock(m.bookkeeping_);
      if (!wait_for_return || settings.rule == state::CloseOnDisconnect::Never)
        m.window_app_names_.erase(app_value);
      if (record_holds_something(record) || settings.rule == state::CloseOnDisconnect::Always) {
        if (wait_for_return) {
          const uint64_t ticket = ++m.tickets_;
          m.pending_[app_value] = {ticket, std::move(record), streamed_window};
          outcome = EndWait{ticket, setting_secs(settings.wait_secs)};
        } else {
          m.pending_.erase(app_value);
          outcome = EndCloseNow{CloseJob{std::move(record), setting_secs(settings.grace_secs),
                                         settings.rule, app_value, streamed_window, ""}};
        }
      } else {
        m.pending_.erase(app_value);
      }
    }
    return outcome;
  }

  static std::optional<CloseJob> close_after_wait(AppsManager& m,
                                                  uint64_t app_value,
                                                  uint64_t ticket) {
    const auto settings = PendingAccess::settings(m);
    std::lock_guard lock(m.bookkeeping_);
    const auto it = m.pending_.find(app_value);
    if (it == m.pending_.end() || it->second.ticket != ticket) {
      KLOG_DEBUG(kTarget, "someone came back, or another wait replaced this one",
                 {"app", app_value}, {"ticket", ticket});
      return std::nullopt;
    }
    CloseJob job{std::move(it->second.record),
                 setting_secs(settings.grace_secs),
                 settings.rule,
                 app_value,
                 it->second.streamed_window,
                 kNobodyCameBack};
    m.pending_.erase(it);
    m.window_app_names_.erase(app_value);
    return job;
  }

  static std::optional<SessionAppRecord> take(AppsManager& m, uint64_t app_value) {
    std::lock_guard lock(m.bookkeeping_);
    auto node = m.pending_.extract(app_value);
    if (!node)
      return std::nullopt;
    return std::move(node.mapped().record);
  }

  static std::vector<SessionAppRecord>
  take_of_process(AppsManager& m, uint32_t pid, std::span<const platform::ProcessEntry> processes) {
    std::vector<SessionAppRecord> out;
    std::lock_guard lock(m.bookkeeping_);
    for (auto it = m.pending_.begin(); it != m.pending_.end();) {
      bool owns = false;
      if (is_app_id(it->first)) {
        for (const Launch* launch : record_launches(it->second.record)) {
          if (launch_owns(*launch, pid, processes)) {
            owns = true;
            break;
          }
        }
      }
      if (!owns) {
        ++it;
        continue;
      }
      KLOG_INFO(kTarget,
                "the window streamed is one an earlier start that did not open began: what it "
                "started carries on",
                {"app", it->first}, {"pid", pid});
      out.push_back(std::move(it->second.record));
      it = m.pending_.erase(it);
    }
    return out;
  }
};

void AppsManager::cleanup_begin() {
  cleanups_.fetch_add(1);
}

void AppsManager::cleanup_end() {
  {
    // Under the waiters' mutex, so that a waiter between its check and its wait is not missed.
    std::lock_guard lock(cleanup_wake_);
    uint64_t now = cleanups_.load();
    while (now > 0 && !cleanups_.compare_exchange_weak(now, now - 1)) {
    }
  }
  cleanup_done_.notify_all();
}

uint64_t AppsManager::cleanups_in_flight() const {
  return cleanups_.load();
}

bool AppsManager::wait_cleanups_done(std::chrono::milliseconds timeout) {
  std::unique_lock lock(cleanup_wake_);
  return cleanup_done_.wait_for(lock, timeout, [this] { return cleanups_.load() == 0; });
}

std::map<uint64_t, uint64_t> AppsManager::pending_tickets() const {
  std::lock_guard lock(bookkeeping_);
  std::map<uint64_t, uint64_t> out;
  for (const auto& [value, entry] : pending_)
    out.emplace(value, entry.ticket);
  return out;
}

SessionEndOutcome apps_manager_session_ended(AppsManager& manager,
                                             uint64_t app_value,
                                             bool wait_for_return,
                                             SessionAppRecord record,
                                             WindowId streamed_window) {
  return PendingAccess::session_ended(manager, app_value, wait_for_return, std::move(record),
                                      streamed_window);
}

std::optional<CloseJob> apps_close_after_wait(AppsManager& manager,
                                              uint64_t app_value,
                                              uint64_t ticket) {
  return PendingAccess::close_after_wait(manager, app_value, ticket);
}

std::optional<SessionAppRecord> apps_viewer_returned(AppsManager& manager, uint64_t app_value) {
  auto record = PendingAccess::take(manager, app_value);
  if (record)
    KLOG_INFO(kTarget, "a viewer is back within the wait; the app stays open", {"app", app_value});
  return record;
}

std::optional<SessionAppRecord> apps_launch_retry(AppsManager& manager, uint64_t app_id) {
  auto record = PendingAccess::take(manager, app_id);
  if (record)
    KLOG_INFO(kTarget,
              "another try at an app that did not open: what the last try started carries on",
              {"app", app_id});
  return record;
}

std::vector<SessionAppRecord> take_records_of_process(
    AppsManager& manager,
    uint32_t pid,
    std::span<const platform::ProcessEntry> processes) {
  return PendingAccess::take_of_process(manager, pid, processes);
}

std::vector<SessionAppRecord> apps_records_for_process(
    AppsManager& manager,
    uint32_t pid,
    std::span<const platform::ProcessEntry> processes) {
  return take_records_of_process(manager, pid, processes);
}

std::chrono::milliseconds cleanup_wait_bound(const AppsManager& manager) {
  return setting_secs(manager.wait_duration_secs()) + std::chrono::seconds(3);
}

CleanupWait wait_for_cleanups(AppsManager& manager,
                              std::chrono::milliseconds bound,
                              std::chrono::milliseconds poll) {
  CleanupWait result;
  if (manager.cleanups_in_flight() == 0) {
    result.over = true;
    return result;
  }
  result.waited = true;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + bound;
  poll = std::max(poll, std::chrono::milliseconds(1));
  while (true) {
    if (manager.cleanups_in_flight() == 0) {
      result.over = true;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline)
      break;
    // Woken early by a finished clean-up; otherwise the count is looked at every `poll`.
    manager.wait_cleanups_done(
        std::min(poll, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                           std::chrono::milliseconds(1)));
  }
  result.waited_for = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return result;
}

ClosePlan close_job_plan(const CloseJob& job,
                         const FootprintSnapshot& snapshot,
                         std::span<const WindowId> streamed) {
  ClosePlan plan;
  plan.footprint =
      session_footprint(job.record, job.rule != state::CloseOnDisconnect::Never, snapshot,
                        job.streamed_window, job.rule == state::CloseOnDisconnect::Always);
  auto& fp = plan.footprint;
  // The processes that own a window a session streams now.
  std::vector<uint32_t> streaming;
  for (const WindowId w : streamed) {
    for (const auto& window : snapshot.windows) {
      if (window.window == w && window.app_process_id != 0)
        streaming.push_back(window.app_process_id);
    }
  }
  const auto streams = [&](uint32_t pid) {
    return std::find(streaming.begin(), streaming.end(), pid) != streaming.end();
  };
  const auto spare = [&](uint32_t pid) {
    if (std::find(plan.spared.begin(), plan.spared.end(), pid) == plan.spared.end())
      plan.spared.push_back(pid);
  };
  std::erase_if(fp.processes_to_end, [&](const ProcKey& key) {
    if (!streams(key.pid))
      return false;
    spare(key.pid);
    return true;
  });
  if (fp.end_job) {
    for (const uint32_t pid : snapshot.job_pids) {
      if (streams(pid)) {
        fp.end_job = false;
        spare(pid);
      }
    }
  }
  if (!plan.spared.empty()) {
    const auto spared_window = [&](WindowId w) {
      for (const auto& window : snapshot.windows) {
        if (window.window == w)
          return std::find(plan.spared.begin(), plan.spared.end(), window.app_process_id) !=
                 plan.spared.end();
      }
      return false;
    };
    std::erase_if(fp.windows_to_close, spared_window);
    std::erase_if(fp.windows_to_hide, spared_window);
    std::erase_if(fp.watch_processes, [&](const ProcKey& key) {
      return std::find(plan.spared.begin(), plan.spared.end(), key.pid) != plan.spared.end();
    });
  }
  return plan;
}

void run_close_job(AppsManager& manager,
                   CloseJob job,
                   std::string_view session,
                   std::optional<protocol::Uuid> own_session) {
  manager.cleanup_begin();
  struct Lower {
    AppsManager& manager;
    ~Lower() { manager.cleanup_end(); }
  } lower{manager};

  const auto snapshot = take_footprint_snapshot(job.record);
  std::vector<WindowId> streamed;
  for (const uint64_t value :
       own_session ? manager.map_values_except(*own_session) : manager.map_values()) {
    if (!is_app_id(value))
      streamed.push_back(value);
  }
  auto plan = close_job_plan(job, snapshot, streamed);
  const auto& fp = plan.footprint;
  if (!plan.spared.empty()) {
    std::string pids;
    for (const uint32_t pid : plan.spared)
      pids += (pids.empty() ? "" : ", ") + std::to_string(pid);
    KLOG_INFO(kTarget,
              fmt::format("{}left running: a session streams a window of it now", job.prefix),
              {"session", session}, {"spared", pids});
  }
  const bool closes = !fp.windows_to_close.empty() || !fp.processes_to_end.empty() || fp.end_job;
  if (closes) {
    KLOG_INFO(kTarget,
              fmt::format("{}closing the app, as close_on_disconnect asks: {}", job.prefix,
                          footprint_summary(fp)),
              {"session", session});
  } else if (fp.windows_to_hide.empty()) {
    KLOG_INFO(kTarget,
              fmt::format("{}nothing of the session's is left to close or hide", job.prefix),
              {"session", session}, {"rule", state::close_on_disconnect_name(job.rule)});
    return;
  } else {
    KLOG_INFO(kTarget,
              fmt::format("{}putting the PC back as it was: {}", job.prefix, footprint_summary(fp)),
              {"session", session});
  }

  apps::CloseRequest request;
  request.windows_to_hide = fp.windows_to_hide;
  request.windows_to_close = fp.windows_to_close;
  for (const auto& key : fp.processes_to_end)
    request.processes.push_back({key.pid, key.created});
  request.end_job = fp.end_job;
  platform::Job* job_handle = nullptr;
  for (const Launch* launch : record_launches(job.record)) {
    if (launch->job) {
      job_handle = launch->job.get();
      break;
    }
  }
  // What the close ends is reaped now, not at some later session's end: a started program that
  // has ended stays a zombie child of ours until its handle collects it. The job's members are
  // listed first, as ending the job kills them without waiting for them.
  std::vector<uint32_t> ending =
      request.end_job ? job_process_ids(job_handle) : std::vector<uint32_t>{};
  for (const auto& p : request.processes)
    ending.push_back(p.pid);
  apps::close_app_job(request, job_handle,
                      std::chrono::duration_cast<std::chrono::milliseconds>(job.grace));
  (void)manager.release_ended_processes(ending, kReapGrace);

  if (!fp.watch_processes.empty()) {
    apps::WatchContext context;
    for (const auto& key : fp.watch_processes)
      context.processes.push_back({key.pid, key.created});
    for (const auto& [window, seen] : job.record.start_windows)
      context.snapshot.push_back({window, seen.pid, seen.visible});
    start_close_watch(std::move(context));
  }
}

}  // namespace kestrovan::apps
