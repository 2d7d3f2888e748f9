// App job objects and app process membership. When the streamer starts an app for a viewer, the
// app's first process goes into a job, so that everything the app starts can be found and ended
// later; at a session's end the app is closed politely first (windows hidden, asked to close, a
// grace period) and by force after that (the job's members, then every listed process still
// running). A watch thread hides windows that the app shows late. The membership test tells
// whether a process is the app's: its root's tree in a snapshot, else the job.
//
// Every log record of the jobs has the target kestrovan_streamer::platform::windows::job. No
// operation fails toward its caller. close_app_job blocks (up to the grace period, 2 s and 1 s per
// process that resists); run it on a thread that may block.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

#include "platform/desktop.h"
#include "platform/jobs.h"
#include "platform/processes.h"

namespace kestrovan::apps {

using AppJob = std::shared_ptr<platform::Job>;

// A process of the app: its id and the start time recorded for it (FILETIME units; 0 unknown).
struct ProcessMark {
  uint32_t pid = 0;
  uint64_t start_time = 0;
  bool operator==(const ProcessMark&) const = default;
};

struct CloseRequest {
  std::vector<platform::WindowId> windows_to_hide;   // hidden before anything else
  std::vector<platform::WindowId> windows_to_close;  // each sent WM_CLOSE
  std::vector<ProcessMark> processes;                // waited for, then killed
  bool end_job = false;  // whether the job's remaining members may be ended
};

// A window as the watch remembers it from when the app was hidden.
struct WatchedWindow {
  platform::WindowId window = 0;
  uint32_t pid = 0;
  bool visible = false;
};
struct WatchContext {
  std::vector<ProcessMark> processes;
  std::vector<WatchedWindow> snapshot;
};

// A job whose only limit lets the app's children break away (no kill-on-close: dropping it ends
// nothing) holding the process; none when it cannot be made or assigned (logged; the app is
// then followed by its parent links).
AppJob put_app_in_job(uint32_t pid);

// The job's members, at most 1,024; empty for no job and when the listing fails (logged at
// debug, "could not list the job's processes: ").
std::vector<uint32_t> job_process_ids(platform::Job* job);

// Hides each window that still exists and is visible ("hid window 0x...").
void hide_windows(std::span<const platform::WindowId> windows);

// Closes the app: hides, sends WM_CLOSE, waits up to `grace` for the processes, ends what is
// left of the job (when given and the request allows it) and kills every listed process still
// running after that. A mark whose pid now names another process (another start time) is left
// alone; a mark whose start time is unknown is killed only when its pid is in the job.
void close_app_job(const CloseRequest& request,
                   platform::Job* job,
                   std::chrono::milliseconds grace);

// The top-level windows now, each with its owning process and whether it is visible.
std::vector<WatchedWindow> list_watched_windows();
// The windows of `now` that are visible, belong to one of the context's processes and were
// missing from the snapshot or hidden in it.
std::vector<platform::WindowId> collect_newly_shown_windows(const WatchContext& context,
                                                            std::span<const WatchedWindow> now);

// The watch thread's body: after 3 s, and again 7 s later, hides the windows the app showed
// since it was hidden. Ends early when `stop` is requested.
void job_watch_thread(WatchContext context, std::stop_token stop = {});

// What the membership test reads of the app's record.
struct AppProcessRecord {
  uint32_t root_pid = 0;
  uint64_t root_start_time = 0;  // 0 unknown
  platform::Job* job = nullptr;
};

// The ids of the root and its descendants over a snapshot: the root when an entry with its id
// has its start time (or either time is unknown); then the children of every member, each at
// most once, passing over an entry that names itself as parent and a child that started before
// its parent (both times known: an id reused by an unrelated process).
std::vector<uint32_t> process_descendants(uint32_t root,
                                          uint64_t root_start_time,
                                          std::span<const platform::ProcessEntry> snapshot);

// Whether the process belongs to the app: it is in the root's tree over the snapshot, or, when
// the app has a job, among the job's members (an unreadable list counts as empty).
bool app_owns_process(std::span<const platform::ProcessEntry> snapshot,
                      uint32_t pid,
                      const AppProcessRecord& app);

}  // namespace kestrovan::apps
