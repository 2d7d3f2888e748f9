// The foreground history: a process-wide record of the top-level windows that came to the front,
// each with the instant it did, kept from its first use to the end of the process. The
// "foreground" thread feeds it from a hook on other processes' foreground changes; every reader
// also records the window in front when it differs from the newest entry, so a reader sees the
// present even without the hook. The apps manager reads it to tell which window a program it
// started brought to the front.
#pragma once

#include <chrono>
#include <vector>

#include "platform/clock.h"
#include "platform/desktop.h"

namespace kestrovan::media {

struct ForegroundEntry {
  platform::WindowId window = 0;  // the root window that came to the front
  platform::SteadyTime at;
};

// At most this many entries are kept; the oldest goes first.
inline constexpr size_t kForegroundHistoryLimit = 128;
// The window in front when the watch starts counts as in front since this long ago.
inline constexpr std::chrono::seconds kBeforeTheWatch{3600};

// Starts the watch once per process, records the window in front when it is not the newest
// entry, and gives a copy of the history, oldest first.
std::vector<ForegroundEntry> note_foreground_change();
// Appends the root of `w` (itself when it has none) with `at`; a null handle is ignored.
void record_foreground_window(platform::WindowId w, platform::SteadyTime at);
// Once per process: records the window in front at `now - 1 h` and starts the "foreground" thread.
void start_foreground_watch();
// The thread's body: hooks other processes' foreground changes and runs the hook's message loop,
// for the life of the process.
void foreground_watch_thread();

// The history as it is, without recording anything (for tests and diagnostics).
std::vector<ForegroundEntry> foreground_history();

}  // namespace kestrovan::media
