#include "apps/footprint.h"

#include <algorithm>
#include <deque>
#include <set>
#include <unordered_map>

#include "apps/app_jobs.h"
#include "apps/path_texts.h"
#include "base/ascii.h"
#include "base/log.h"
#include "core/process_snapshot.h"

namespace kestrovan::apps {
namespace {

constexpr char kTarget[] = "kestrovan_streamer::apps";
// How far a process's parent links are followed up to what the session started.
constexpr size_t kMaxAncestry = 64;

// The facts of one snapshot, indexed.
class Processes {
 public:
  explicit Processes(std::span<const SnapshotProcess> list) : list_(list) {
    for (size_t i = 0; i < list_.size(); ++i)
      by_pid_.emplace(list_[i].pid, i);
  }

  const SnapshotProcess* find(uint32_t pid) const {
    const auto it = by_pid_.find(pid);
    return it == by_pid_.end() ? nullptr : &list_[it->second];
  }
  // The process with the key's pid when its start time matches (an unknown one matches any).
  const SnapshotProcess* find(const ProcKey& key) const {
    const auto* p = find(key.pid);
    if (p == nullptr || !same_process(key, {p->pid, p->start_time}))
      return nullptr;
    return p;
  }

  // The root, found by pid and start time, and all its descendants by parent id; a child that
  // started before its parent (both known) is another process that reused an id.
  std::vector<const SnapshotProcess*> tree(const ProcKey& root) const {
    std::vector<const SnapshotProcess*> out;
    const auto* first = find(root);
    if (first == nullptr)
      return out;
    std::set<uint32_t> seen{first->pid};
    out.push_back(first);
    for (size_t i = 0; i < out.size(); ++i) {
      const auto* parent = out[i];
      for (const auto& p : list_) {
        if (p.parent != parent->pid || p.pid == p.parent || seen.contains(p.pid))
          continue;
        if (p.start_time != 0 && parent->start_time != 0 && p.start_time < parent->start_time)
          continue;
        seen.insert(p.pid);
        out.push_back(&p);
      }
    }
    return out;
  }

  std::span<const SnapshotProcess> all() const { return list_; }

 private:
  std::span<const SnapshotProcess> list_;
  std::unordered_map<uint32_t, size_t> by_pid_;
};

bool in_key_set(const std::set<ProcKey>& set, const ProcKey& key) {
  for (auto it = set.lower_bound({key.pid, 0}); it != set.end() && it->pid == key.pid; ++it) {
    if (same_process(*it, key))
      return true;
  }
  return false;
}

template <class T>
void push_unique(std::vector<T>& list, const T& value) {
  if (std::find(list.begin(), list.end(), value) == list.end())
    list.push_back(value);
}

// The processes a candidate found by its program's name or folder must descend from to be the
// session's: the launches' roots and the recorded processes (alive or not), and the jobs' members.
struct Anchors {
  std::vector<ProcKey> keys;
  std::vector<uint32_t> job_pids;

  bool is_anchor(const SnapshotProcess& p) const {
    if (std::find(job_pids.begin(), job_pids.end(), p.pid) != job_pids.end())
      return true;
    return std::any_of(keys.begin(), keys.end(), [&](const ProcKey& k) {
      return same_process(k, {p.pid, p.start_time});
    });
  }
  // Whether `parent` (the parent id of a process that started at `child_start`) names an anchor
  // that may have ended since: its id, and it is not younger than the child.
  bool is_anchor_parent(uint32_t parent, uint64_t child_start) const {
    return std::any_of(keys.begin(), keys.end(), [&](const ProcKey& k) {
      return k.pid == parent && (k.created == 0 || child_start == 0 || k.created <= child_start);
    });
  }
};

bool descends_from_anchor(const SnapshotProcess& p,
                          const Processes& procs,
                          const Anchors& anchors) {
  const SnapshotProcess* current = &p;
  std::set<uint32_t> seen;
  for (size_t step = 0; step < kMaxAncestry; ++step) {
    if (anchors.is_anchor(*current))
      return true;
    if (!seen.insert(current->pid).second || current->parent == 0 ||
        current->parent == current->pid)
      return false;
    if (anchors.is_anchor_parent(current->parent, current->start_time))
      return true;
    const auto* parent = procs.find(current->parent);
    if (parent == nullptr)
      return false;
    if (parent->start_time != 0 && current->start_time != 0 &&
        parent->start_time > current->start_time)
      return false;  // an id reused by a younger process
    current = parent;
  }
  return false;
}

}  // namespace

bool Footprint::empty() const {
  return windows_to_close.empty() && processes_to_end.empty() && !end_job &&
         windows_to_hide.empty();
}

FootprintSnapshot take_footprint_snapshot(const SessionAppRecord& record) {
  FootprintSnapshot snapshot;
  for (const auto& p : core::list_processes()) {
    snapshot.processes.push_back(
        {p.pid, p.parent, p.start_time, p.name, core::process_image_path(p.pid)});
  }
  snapshot.windows = list_top_level_windows();
  for (const Launch* launch : record_launches(record)) {
    if (!launch->job)
      continue;
    for (const uint32_t pid : apps::job_process_ids(launch->job.get()))
      push_unique(snapshot.job_pids, pid);
  }
  return snapshot;
}

namespace {

// What the steps of a footprint hand each other.
struct FootprintWork {
  FootprintWork(const SessionAppRecord& r, const FootprintSnapshot& s, bool q)
      : record(r), snapshot(s), procs(s.processes), launches(record_launches(r)), quiet(q) {}

  bool ran_before(const SnapshotProcess& p) const {
    return in_key_set(record.start_processes, {p.pid, p.start_time});
  }
  bool ended(uint32_t pid) const {
    return std::any_of(fp.processes_to_end.begin(), fp.processes_to_end.end(),
                       [&](const ProcKey& k) { return k.pid == pid; });
  }
  // A program that ran before and is not ended is left running.
  void leave(uint32_t pid) {
    const auto* p = procs.find(pid);
    if (p != nullptr && ran_before(*p) && !ended(pid))
      push_unique(fp.processes_left, pid);
  }

  const SessionAppRecord& record;
  const FootprintSnapshot& snapshot;
  const Processes procs;
  const std::vector<const Launch*> launches;
  const bool quiet;  // no log lines
  Footprint fp;
};

// How a candidate process to end was found.
enum class FoundAs : uint8_t { Recorded, Named, InFolder };

// The candidates to end in order, each once, with how each was found: the recorded processes,
// the launches' and the recorded processes' trees, the trees of processes of the app's exe
// names, and processes that began after a launch in its installation folder.
struct EndCandidates {
  std::vector<const SnapshotProcess*> list;
  std::vector<FoundAs> found;
  std::set<uint32_t> seen;

  void add(const SnapshotProcess* p, FoundAs how) {
    if (p != nullptr && seen.insert(p->pid).second) {
      list.push_back(p);
      found.push_back(how);
    }
  }
  void add_tree(const Processes& procs, const ProcKey& root, FoundAs how) {
    for (const auto* p : procs.tree(root))
      add(p, how);
  }
};

EndCandidates collect_end_candidates(const FootprintWork& w) {
  const auto& record = w.record;
  EndCandidates c;
  for (const auto& key : record.processes)
    c.add(w.procs.find(key), FoundAs::Recorded);
  for (const Launch* launch : w.launches)
    c.add_tree(w.procs, {launch->root.pid, launch->root.start_time}, FoundAs::Recorded);
  for (const auto& key : record.processes)
    c.add_tree(w.procs, key, FoundAs::Recorded);
  for (const auto& p : w.snapshot.processes) {
    const auto name =
        file_name_of(p.image_path ? std::string_view(*p.image_path) : std::string_view(p.name));
    const bool named = std::any_of(record.exe_names.begin(), record.exe_names.end(),
                                   [&](const std::string& n) { return ascii_iequal(n, name); }) ||
                       std::any_of(record.exe_names.begin(), record.exe_names.end(),
                                   [&](const std::string& n) { return ascii_iequal(n, p.name); });
    if (named)
      c.add_tree(w.procs, {p.pid, p.start_time}, FoundAs::Named);
  }
  for (const Launch* launch : w.launches) {
    if (!launch->matcher || !launch->matcher->install_folder)
      continue;
    const std::string prefix = *launch->matcher->install_folder + "\\";
    for (const auto& p : w.snapshot.processes) {
      if (c.seen.contains(p.pid) || !p.image_path)
        continue;
      if (p.start_time == 0 || p.start_time < launch->matcher->start_time)
        continue;
      if (!normalise_program_path(*p.image_path).starts_with(prefix))
        continue;
      c.add_tree(w.procs, {p.pid, p.start_time}, FoundAs::InFolder);
    }
  }
  return c;
}

// The processes to end: the candidates that are the session's, and whether the launches' job
// ends with them.
void choose_processes_to_end(FootprintWork& w) {
  Anchors anchors;
  for (const Launch* launch : w.launches)
    anchors.keys.push_back({launch->root.pid, launch->root.start_time});
  for (const auto& key : w.record.processes)
    anchors.keys.push_back(key);
  anchors.job_pids = w.snapshot.job_pids;
  const EndCandidates candidates = collect_end_candidates(w);
  for (size_t i = 0; i < candidates.list.size(); ++i) {
    const auto& p = *candidates.list[i];
    const FoundAs found = candidates.found[i];
    if (w.ran_before(p)) {
      if (!w.quiet)
        KLOG_DEBUG(kTarget, "not the session's: it ran before the session", {"pid", p.pid},
                   {"exe", p.name});
      continue;
    }
    if (w.record.end_processes && !in_key_set(*w.record.end_processes, {p.pid, p.start_time})) {
      if (!w.quiet)
        KLOG_DEBUG(kTarget, "not the session's: it started after the session ended", {"pid", p.pid},
                   {"exe", p.name});
      continue;
    }
    if (found != FoundAs::Recorded && !descends_from_anchor(p, w.procs, anchors)) {
      if (!w.quiet)
        KLOG_INFO(kTarget,
                  "not the session's: a program of the app's name or folder that nothing the "
                  "session started began (opened at the PC, perhaps); left running",
                  {"pid", p.pid}, {"exe", p.name});
      continue;
    }
    if (found == FoundAs::InFolder && !w.quiet)
      KLOG_INFO(kTarget,
                "the session's: it began after the launch, in the app's installation folder",
                {"pid", p.pid}, {"exe", p.name});
    w.fp.processes_to_end.push_back({p.pid, p.start_time});
  }
  w.fp.end_job = !w.fp.processes_to_end.empty() || !w.snapshot.job_pids.empty();
  w.fp.end_job = w.fp.end_job && std::any_of(w.launches.begin(), w.launches.end(),
                                             [](const Launch* l) { return l->job != nullptr; });
}

// The visible windows of the processes to end.
void close_windows_of_ended_processes(FootprintWork& w) {
  for (const auto& window : w.snapshot.windows) {
    if (window.visible && w.ended(window.app_process_id))
      push_unique(w.fp.windows_to_close, window.window);
  }
}

// The streamed window, in a program that ran before: a window the session opened is closed
// (when its program shows others) or hidden; one that was open before is closed only when
// `close_streamed` says so. Its program is left running.
void close_or_hide_streamed_window(FootprintWork& w,
                                   WindowId streamed_window,
                                   bool close_streamed) {
  if (streamed_window == 0)
    return;
  const auto& windows = w.snapshot.windows;
  const auto it = std::find_if(windows.begin(), windows.end(), [&](const TopLevelWindow& tw) {
    return tw.window == streamed_window;
  });
  const auto* owner = it == windows.end() ? nullptr : w.procs.find(it->app_process_id);
  if (it == windows.end() || !it->visible || owner == nullptr || !w.ran_before(*owner) ||
      w.ended(owner->pid))
    return;
  const bool new_window = !w.record.start_windows.contains(streamed_window);
  if (new_window) {
    const bool others = std::any_of(windows.begin(), windows.end(), [&](const TopLevelWindow& tw) {
      return tw.window != streamed_window && tw.visible && tw.app_process_id == owner->pid;
    });
    if (others) {
      if (!w.quiet)
        KLOG_INFO(kTarget,
                  "the session's window, opened by a program that ran before: that window is "
                  "closed; the program and its other windows are left",
                  {"window", fmt::format("0x{:x}", streamed_window)});
      push_unique(w.fp.windows_to_close, streamed_window);
    } else {
      if (!w.quiet)
        KLOG_INFO(kTarget,
                  "the session's window, in a program that ran before with no window showing: "
                  "hidden; the program is left running",
                  {"window", fmt::format("0x{:x}", streamed_window)});
      push_unique(w.fp.windows_to_hide, streamed_window);
    }
    w.leave(owner->pid);
  } else if (close_streamed) {
    // Closing apps the user opened too: the window is asked to close, its program not ended.
    push_unique(w.fp.windows_to_close, streamed_window);
    w.leave(owner->pid);
  }
}

// Windows hidden at the session's start and visible now, and those the session showed.
void hide_windows_shown_since_start(FootprintWork& w) {
  const auto& fp = w.fp;
  for (const auto& window : w.snapshot.windows) {
    if (!window.visible || w.ended(window.app_process_id) ||
        std::find(fp.windows_to_close.begin(), fp.windows_to_close.end(), window.window) !=
            fp.windows_to_close.end())
      continue;
    const auto then = w.record.start_windows.find(window.window);
    const bool hidden_then = then != w.record.start_windows.end() && !then->second.visible;
    const bool shown = std::find(w.record.shown_windows.begin(), w.record.shown_windows.end(),
                                 window.window) != w.record.shown_windows.end();
    if (!hidden_then && !shown)
      continue;
    push_unique(w.fp.windows_to_hide, window.window);
  }
}

// The programs that ran before and own a window the session touched: left running, and their
// late windows watched.
void leave_programs_of_hidden_windows(FootprintWork& w) {
  const std::vector<WindowId> hidden = w.fp.windows_to_hide;
  for (const WindowId window : hidden) {
    for (const auto& tw : w.snapshot.windows) {
      if (tw.window != window)
        continue;
      w.leave(tw.app_process_id);
      const auto* p = w.procs.find(tw.app_process_id);
      if (p != nullptr && !w.ended(p->pid))
        push_unique(w.fp.watch_processes, ProcKey{p->pid, p->start_time});
    }
  }
}

Footprint compute_footprint(const SessionAppRecord& record,
                            bool end_processes,
                            const FootprintSnapshot& snapshot,
                            WindowId streamed_window,
                            bool close_streamed,
                            bool quiet) {
  FootprintWork w(record, snapshot, quiet);
  if (end_processes)
    choose_processes_to_end(w);
  close_windows_of_ended_processes(w);
  close_or_hide_streamed_window(w, streamed_window, close_streamed);
  hide_windows_shown_since_start(w);
  leave_programs_of_hidden_windows(w);
  return std::move(w.fp);
}

}  // namespace

Footprint session_footprint(const SessionAppRecord& record,
                            bool end_processes,
                            const FootprintSnapshot& snapshot,
                            WindowId streamed_window,
                            bool close_streamed) {
  return compute_footprint(record, end_processes, snapshot, streamed_window, close_streamed, false);
}

std::vector<WindowId> footprint_windows(const SessionAppRecord& record,
                                        const FootprintSnapshot& snapshot) {
  const auto fp = compute_footprint(record, true, snapshot, 0, false, true);
  std::vector<WindowId> out = fp.windows_to_close;
  for (const WindowId w : fp.windows_to_hide)
    push_unique(out, w);
  return out;
}

std::string footprint_summary(const Footprint& fp) {
  return fmt::format(
      "closing {} window(s), ending {} process(es) the session started{}, hiding {} window(s) "
      "that were hidden before, leaving {} process(es) that were running before",
      fp.windows_to_close.size(), fp.processes_to_end.size(), fp.end_job ? " (and its job)" : "",
      fp.windows_to_hide.size(), fp.processes_left.size());
}

std::optional<std::string> classify_hidden_window(const SessionAppRecord& record,
                                                  const TopLevelWindow& window,
                                                  std::span<const SnapshotProcess> processes) {
  const auto then = record.start_windows.find(window.window);
  if (then == record.start_windows.end())
    return "new since the session began";
  if (then->second.visible)
    return std::nullopt;
  if (then->second.pid != window.app_process_id)
    return "hidden before, but another process's then";
  const auto it = std::find_if(processes.begin(), processes.end(), [&](const SnapshotProcess& p) {
    return p.pid == window.app_process_id;
  });
  if (it == processes.end())
    return "hidden before, its process not listed now";
  if (in_key_set(record.start_processes, {it->pid, it->start_time}))
    return "hidden before, by a process that ran then (should have been hidden)";
  return "hidden before, its process started since";
}

std::vector<ProcKey> process_ancestor_exes(
    uint32_t pid,
    std::span<const SnapshotProcess> processes,
    uint32_t stop,
    const std::function<std::optional<std::string>(uint32_t)>& image_path) {
  const Processes procs(processes);
  std::vector<ProcKey> out;
  const auto* current = procs.find(pid);
  while (current != nullptr && out.size() < 4) {
    const uint32_t parent_id = current->parent;
    if (parent_id == 0 || parent_id == current->pid || parent_id == stop)
      break;
    const auto* parent = procs.find(parent_id);
    if (parent == nullptr || parent->start_time == 0 || current->start_time == 0)
      break;
    if (parent->start_time > current->start_time)
      break;
    if (parent->pid == pid ||
        std::any_of(out.begin(), out.end(), [&](const ProcKey& k) { return k.pid == parent->pid; }))
      break;
    const auto path = image_path(parent->pid);
    if (!path || !install_folder_of(*path))
      break;
    out.push_back({parent->pid, parent->start_time});
    current = parent;
  }
  return out;
}

bool window_list_equal(std::span<const TopLevelWindow> a, std::span<const TopLevelWindow> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace kestrovan::apps
