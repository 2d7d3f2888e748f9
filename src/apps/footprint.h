// The session's footprint: what a close job ends, closes, hides again and leaves, computed from
// the session's app record and a fresh snapshot of the PC. Pure: every input is a value, every
// decision is logged with its reason (target kestrovan_streamer::apps), nothing fails.
//
// A process is the session's when it runs now, did not run (same start time) when the session
// began and, when the end snapshot was taken, ran then. Candidates are the record's processes,
// the trees of its launches' roots, and processes of the app's program names or installation
// folders; a candidate found only by its program name or folder is ended only when it descends
// from a launch's root, a launch's job or a recorded process, so a copy of the same program that
// the person at the PC opened meanwhile is left running.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apps/app_record.h"
#include "apps/window_list.h"
#include "state/settings.h"

namespace kestrovan::apps {

// A process of the fresh snapshot.
struct SnapshotProcess {
  uint32_t pid = 0;
  uint32_t parent = 0;
  uint64_t start_time = 0;  // 0 unknown
  std::string name;         // the program file's name as the snapshot gives it
  std::optional<std::string> image_path;
  bool operator==(const SnapshotProcess&) const = default;
};

struct FootprintSnapshot {
  std::vector<SnapshotProcess> processes;
  std::vector<TopLevelWindow> windows;
  // The members of the launches' jobs (main launch's first), as listed now.
  std::vector<uint32_t> job_pids;
};
// Lists processes (with image paths), top-level windows and the record's job members now.
FootprintSnapshot take_footprint_snapshot(const SessionAppRecord& record);

struct Footprint {
  std::vector<WindowId> windows_to_close;
  std::vector<ProcKey> processes_to_end;
  bool end_job = false;  // the main launch's job is ended with them
  std::vector<WindowId> windows_to_hide;
  std::vector<uint32_t> processes_left;  // ran before the session and own windows it touched
  // Processes whose late windows are hidden again after the close (the late-window watch).
  std::vector<ProcKey> watch_processes;
  bool empty() const;  // nothing to close, end or hide
};

// The plan. `streamed_window` is the window the session streamed (0 none); `close_streamed`
// closes it as well when it ran before the session (the `always` rule closes apps the user
// opened too).
Footprint session_footprint(const SessionAppRecord& record,
                            bool end_processes,
                            const FootprintSnapshot& snapshot,
                            WindowId streamed_window = 0,
                            bool close_streamed = false);

// The visible windows that what the session started shows now, and those it showed although they
// were hidden before: what a start that did not open hides again. Computed as the footprint, but
// quietly (it is asked again and again while an app starts).
std::vector<WindowId> footprint_windows(const SessionAppRecord& record,
                                        const FootprintSnapshot& snapshot);

// "closing {} window(s), ending {} process(es) the session started{}, hiding {} window(s) that
// were hidden before, leaving {} process(es) that were running before"
std::string footprint_summary(const Footprint& footprint);

// Why a window visible now is visible, against the session's start snapshot: "new since the
// session began", "hidden before, but another process's then", "hidden before, its process not
// listed now", "hidden before, by a process that ran then (should have been hidden)", "hidden
// before, its process started since"; none when it was visible then.
std::optional<std::string> classify_hidden_window(const SessionAppRecord& record,
                                                  const TopLevelWindow& window,
                                                  std::span<const SnapshotProcess> processes);

// Up to four ancestors of `pid`, nearest first, stopping at `stop` (the streamer itself), a parent
// younger than its child, a loop, an unreadable image path or a program without an installation
// folder. `image_path` reads a process's image path (process_image_path on the machine).
std::vector<ProcKey> process_ancestor_exes(
    uint32_t pid,
    std::span<const SnapshotProcess> processes,
    uint32_t stop,
    const std::function<std::optional<std::string>(uint32_t)>& image_path);

// Element-wise equality of two window lists.
bool window_list_equal(std::span<const TopLevelWindow> a, std::span<const TopLevelWindow> b);

// What a close job carries: the record, its rule and grace, the app value and the window the
// session streamed, and the prefix of its log lines ("" at the session's end, "nobody came back; "
// after the wait).
struct CloseJob {
  SessionAppRecord record;
  std::chrono::seconds grace{5};
  state::CloseOnDisconnect rule = state::CloseOnDisconnect::Launched;
  uint64_t app_value = 0;
  WindowId streamed_window = 0;
  std::string prefix;
};

}  // namespace kestrovan::apps
