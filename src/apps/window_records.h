// What the window control changed and how to put it back: the records of windows as they were
// before the session, the process-wide registry of windows a session left changed, the restore
// pass at the end of a session, and the screen layout line written for support.
//
// Threads: the registry is guarded by its own mutex, a handle's other-records list by the
// handle's mutex; neither is held while another lock is taken. The restore runs on the thread
// that releases the handle, after its window control thread has ended. The "layout-later"
// threads touch nothing but the log.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "apps/window_control.h"

namespace kestrovan::apps {

// The registry's answer for a window at the start of control: the changed flag to share, and the
// record an earlier session left behind when it never put the window back.
struct RegistryLookup {
  std::shared_ptr<std::atomic<bool>> changed;
  std::optional<WindowRecord> earlier;
};

RegistryLookup changed_window_lookup(platform::WindowId w);
// Adds the record unless the registry already has an entry for its window.
void changed_window_add(const WindowRecord& record);
// Removes every entry for the window.
void changed_window_remove(platform::WindowId w);
bool changed_window_known(platform::WindowId w);

// Records another window the first time the window control changes it: its placement now and,
// unless it is maximised, its frame `before` the change.
void record_window_placement(std::mutex& mutex,
                             std::vector<WindowRecord>& records,
                             platform::WindowId w,
                             const platform::Rect& before);

// Puts every changed window of the records back, in their order; each registry entry of their
// windows is removed. Never fails: a placement that cannot be set is logged and the next one is
// restored, a window that is gone is skipped.
void restore_window_records(std::vector<WindowRecord>& records);

// Logs "window layout {label}: monitors [..] windows [..]" (at most 40 windows).
void snapshot_window_layout(std::string_view label);
// Writes the layout 2 s after the end of a session on a thread named "layout-later".
void schedule_later_layout();
// Waits at most `limit` for the "layout-later" threads still running (at process end); those
// that do not end by then are left to end with the process. True when none is left.
bool wait_for_later_layouts(std::chrono::milliseconds limit);

}  // namespace kestrovan::apps
