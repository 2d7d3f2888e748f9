#include "apps/app_jobs.h"

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "base/log.h"
#include "platform/clock.h"
#include "platform/services.h"

namespace kestrovan::apps {
namespace {

constexpr char kTarget[] = "kestrovan_streamer::platform::windows::job";
constexpr int32_t kKilledCode = 1;
// After the job is ended, its members get this long to go before each is killed on its own.
constexpr std::chrono::milliseconds kAfterJobWait{2000};
// How long a process that refused to be killed gets to end by itself.
constexpr std::chrono::milliseconds kAfterKillWait{1000};
constexpr std::chrono::seconds kFirstWatch{3};
constexpr std::chrono::seconds kSecondWatch{7};

std::string hex(platform::WindowId w) {
  return fmt::format("0x{:x}", w);
}

std::chrono::milliseconds left_until(platform::SteadyTime deadline) {
  const auto now = platform::clock().steady_now();
  if (now >= deadline)
    return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
}

bool ended(platform::Child& process, std::chrono::milliseconds timeout) {
  const auto code = process.wait(timeout);
  return code && code->has_value();
}

struct OpenMark {
  ProcessMark mark;
  std::unique_ptr<platform::Child> handle;
};

// Step 3 of the close: the marks whose process can be opened and is the one recorded.
std::vector<OpenMark> open_marks(std::span<const ProcessMark> marks, platform::Job* job) {
  std::vector<OpenMark> out;
  std::optional<std::vector<uint32_t>> members;
  for (const auto& mark : marks) {
    auto handle = platform::processes().open(mark.pid);
    if (!handle) {
      KLOG_DEBUG(kTarget, "cannot open it; it may have ended", {"pid", mark.pid});
      continue;
    }
    const uint64_t now_start = platform::processes().process_start_time(mark.pid);
    if (now_start != 0 && mark.start_time != 0 && now_start != mark.start_time) {
      KLOG_DEBUG(kTarget, "another process has that pid now; left alone", {"pid", mark.pid});
      continue;
    }
    if (mark.start_time == 0) {
      // Nothing tells this incarnation from another one that took the id: it is dealt with
      // only when it is in the app's job (without a job, it is left alone).
      if (!members)
        members = job_process_ids(job);
      if (std::find(members->begin(), members->end(), mark.pid) == members->end()) {
        KLOG_DEBUG(kTarget, "its start time is unknown and it is not in the app's job; left alone",
                   {"pid", mark.pid});
        continue;
      }
    }
    out.push_back({mark, std::move(*handle)});
  }
  return out;
}

}  // namespace

AppJob put_app_in_job(uint32_t pid) {
  auto job = platform::jobs().create({.breakaway_ok = true, .kill_on_close = false});
  if (!job) {
    KLOG_INFO(kTarget, "no job object for the app (" + job.error().text +
                           "); following its processes by parent");
    return nullptr;
  }
  auto assigned = (*job)->assign(pid);
  if (!assigned) {
    KLOG_INFO(kTarget, "could not put the app in a job (" + assigned.error().text +
                           "); following its processes by parent");
    return nullptr;
  }
  return AppJob(std::move(*job));
}

std::vector<uint32_t> job_process_ids(platform::Job* job) {
  if (!job)
    return {};
  auto members = job->members();
  if (!members) {
    KLOG_DEBUG(kTarget, "could not list the job's processes: " + members.error().text);
    return {};
  }
  if (members->size() > platform::kMaxJobMembers)
    members->resize(platform::kMaxJobMembers);
  return std::move(*members);
}

void hide_windows(std::span<const platform::WindowId> windows) {
  auto& desktop = platform::desktop();
  for (const auto w : windows) {
    const auto facts = desktop.facts(w);
    if (!facts || !facts->visible)
      continue;
    desktop.show(w, platform::win::kSwHide);
    KLOG_INFO(kTarget, "hid window " + hex(w));
  }
}

void close_app_job(const CloseRequest& request,
                   platform::Job* job,
                   std::chrono::milliseconds grace) {
  auto& desktop = platform::desktop();
  for (const auto w : request.windows_to_hide) {
    if (!desktop.is_window(w))
      continue;
    desktop.show(w, platform::win::kSwHide);
    KLOG_INFO(kTarget, "hid window " + hex(w));
  }
  for (const auto w : request.windows_to_close) {
    if (!desktop.is_window(w))
      continue;
    if (auto posted = desktop.post(w, platform::win::kWmClose, 0, 0); !posted)
      KLOG_WARN(kTarget, "WM_CLOSE to " + hex(w) + " failed: " + posted.error().text);
  }
  auto marks = open_marks(request.processes, job);

  // A grace period too long for the clock saturates at its end.
  const auto now = platform::clock().steady_now();
  const auto room = platform::SteadyTime::max() - now;
  const auto deadline = grace >= std::chrono::duration_cast<std::chrono::milliseconds>(room)
                            ? platform::SteadyTime::max()
                            : now + grace;
  std::vector<OpenMark> running;
  for (auto& m : marks) {
    if (ended(*m.handle, left_until(deadline)))
      KLOG_INFO(kTarget, "app closed", {"pid", m.mark.pid});
    else
      running.push_back(std::move(m));
  }

  auto second_deadline = platform::clock().steady_now();
  if (job && request.end_job) {
    // The listing serves the log and the wait only: a listing that fails (or a job too large
    // for it) must not leave the job running, so the job is ended whatever it said.
    const auto members = job_process_ids(job);
    if (!members.empty()) {
      KLOG_INFO(kTarget, "ending what is left of the app's job", {"members", members.size()});
      second_deadline += kAfterJobWait;
    }
    if (auto done = job->terminate(kKilledCode); !done)
      KLOG_WARN(kTarget, "could not end the app's job: " + done.error().text);
  }
  for (auto& m : running) {
    if (ended(*m.handle, left_until(second_deadline)))
      continue;
    KLOG_INFO(kTarget, "app did not close within the grace period; killing it",
              {"pid", m.mark.pid});
    if (auto killed = m.handle->terminate(kKilledCode); !killed) {
      if (ended(*m.handle, kAfterKillWait))
        KLOG_INFO(kTarget, "it was already ending", {"pid", m.mark.pid});
      else
        KLOG_WARN(kTarget,
                  fmt::format("could not kill pid {}: {}", m.mark.pid, killed.error().text));
    }
  }
}

std::vector<WatchedWindow> list_watched_windows() {
  auto& desktop = platform::desktop();
  std::vector<WatchedWindow> out;
  for (const auto w : desktop.top_level_windows().windows) {
    if (const auto facts = desktop.facts(w))
      out.push_back({w, facts->pid, facts->visible});
  }
  return out;
}

std::vector<platform::WindowId> collect_newly_shown_windows(const WatchContext& context,
                                                            std::span<const WatchedWindow> now) {
  std::vector<platform::WindowId> out;
  for (const auto& w : now) {
    if (!w.visible)
      continue;
    const bool ours = std::any_of(context.processes.begin(), context.processes.end(),
                                  [&](const ProcessMark& m) { return m.pid == w.pid; });
    if (!ours)
      continue;
    const auto before = std::find_if(context.snapshot.begin(), context.snapshot.end(),
                                     [&](const WatchedWindow& s) { return s.window == w.window; });
    if (before == context.snapshot.end() || !before->visible)
      out.push_back(w.window);
  }
  return out;
}

void job_watch_thread(WatchContext context, std::stop_token stop) {
  for (const auto wait : {std::chrono::seconds(kFirstWatch), std::chrono::seconds(kSecondWatch)}) {
    if (!platform::clock().sleep_for(wait, stop))
      return;
    const auto now = list_watched_windows();
    const auto shown = collect_newly_shown_windows(context, now);
    hide_windows(shown);
  }
}

std::vector<uint32_t> process_descendants(uint32_t root,
                                          uint64_t root_start_time,
                                          std::span<const platform::ProcessEntry> snapshot) {
  std::vector<uint32_t> tree;
  std::unordered_set<uint32_t> in_tree;
  std::vector<uint64_t> start_of;  // parallel to tree
  for (const auto& e : snapshot) {
    if (e.pid == root &&
        (root_start_time == 0 || e.start_time == 0 || e.start_time == root_start_time)) {
      tree.push_back(root);
      in_tree.insert(root);
      start_of.push_back(e.start_time != 0 ? e.start_time : root_start_time);
      break;
    }
  }
  for (size_t i = 0; i < tree.size(); ++i) {
    for (const auto& e : snapshot) {
      if (e.parent != tree[i] || e.pid == e.parent || in_tree.contains(e.pid))
        continue;
      if (e.start_time != 0 && start_of[i] != 0 && e.start_time < start_of[i])
        continue;  // started before its parent: an unrelated process that reuses an old id
      tree.push_back(e.pid);
      in_tree.insert(e.pid);
      start_of.push_back(e.start_time);
    }
  }
  return tree;
}

bool app_owns_process(std::span<const platform::ProcessEntry> snapshot,
                      uint32_t pid,
                      const AppProcessRecord& app) {
  const auto tree = process_descendants(app.root_pid, app.root_start_time, snapshot);
  if (std::find(tree.begin(), tree.end(), pid) != tree.end())
    return true;
  if (!app.job)
    return false;
  const auto members = job_process_ids(app.job);
  return std::find(members.begin(), members.end(), pid) != members.end();
}

}  // namespace kestrovan::apps
