// The app launch of a viewer session: the app value becomes the one window to stream. The
// launch attaches to a window the viewer picked, reuses the configured app's window when it runs
// already (showing its hidden window when that is all it has), or starts the app and waits until
// a window of the start can be taken as the app's. It records what it started, so that the
// session's end closes exactly that, and explains every decision in the log.
//
// One blocking call, run by the session on a blocking worker with the session's window-choice
// context installed on that thread; it polls every 250 ms and reads the session's ended flag
// between its steps. Several sessions' launches may run at once; each takes the manager's locks
// only for its short copies and records.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "apps/app_jobs.h"
#include "apps/app_record.h"
#include "apps/apps_manager.h"
#include "apps/process_matcher.h"
#include "platform/processes.h"

namespace kestrovan::apps {

// Stream `window`; `launch` when this call started the app.
struct LaunchWindow {
  std::optional<Launch> launch;
  WindowId window = 0;
};
// The app ran with its window hidden; the launch showed `shown` (hidden again at the end).
struct ShownHidden {
  WindowId shown = 0;
  WindowId window = 0;
};
// "{name} was started but showed no window within {secs}s"
struct NoWindow {
  std::string name;
  uint64_t secs = 0;
  std::optional<Launch> launch;
  std::string text() const;
};
// "the session ended while {name} was starting"
struct Stopped {
  std::string name;
  std::optional<Launch> launch;
  std::string text() const;
};
// Any other failure: its text with its contexts joined by ": ", and the system error it came
// from when there was one.
struct LaunchError {
  std::string text;
  std::optional<int32_t> system_code;
};

using LaunchResult = std::variant<LaunchWindow, ShownHidden, NoWindow, Stopped, LaunchError>;

// The reason the session sends to the hub for a launch that failed: "app needs administrator"
// (740), "app not found" (2, 3), "app showed no window", else "cannot open the app: {}"; none
// for a launch that gave a window.
std::optional<std::string> launch_failure_reason(const LaunchResult& result);

// The settle times of the window kinds (framed, unframed, small or see-through).
struct LaunchTimings {
  std::chrono::milliseconds settle[3] = {std::chrono::milliseconds(1500),
                                         std::chrono::milliseconds(3000),
                                         std::chrono::milliseconds(10000)};
};

LaunchResult launch_app_for_session(AppsManager& manager,
                                    uint64_t app_value,
                                    const std::atomic<bool>& ended,
                                    const LaunchTimings& timings = {});

// The value to launch for what the viewer asked: an app id unchanged; a window id of a window
// that no configured app was listed for, or that is still offered and still has a process,
// unchanged; otherwise the app id recorded for the window (logged).
uint64_t app_window_gone_fallback(AppsManager& manager, uint64_t app_value);

}  // namespace kestrovan::apps
