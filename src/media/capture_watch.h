// The capture watch: until a capture made its first picture, the "capture-watch" thread warns
// 3 s after the capture began and then every 5 s (looking every 250 ms) with what is needed to
// tell why nothing comes: the source, what the capture thread is doing and for how long, why its
// last request made nothing, how far the app's own windows are, and where the window and its
// monitor are.
//
// The capture thread writes the shared CaptureWatch (watch_step at the start of a request, one
// locked copy at its end); the watch thread only reads it, holding the lock while it copies.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/rect.h"

namespace kestrovan::media {

inline constexpr std::chrono::seconds kFirstWatchReport{3};
inline constexpr std::chrono::seconds kWatchReportEvery{5};
inline constexpr std::chrono::milliseconds kWatchLookEvery{250};

// What the capture last told the watch. `step` and `reason` are texts of static storage.
struct CaptureWatchFacts {
  std::string scene_state;  // "ready", "being made for N ms", "failed, next try in N s", "none"
  std::optional<platform::SteadyTime> step_since;  // inside a request since then
  std::string_view step;                           // what the capture thread is doing
  std::string_view reason;                         // why the last request made nothing
  uint64_t pictures = 0;
  std::optional<platform::Rect> area;  // of the last picture
  bool has_duplication = false;
  bool has_scene = false;
  bool forced = false;
};

struct CaptureWatch {
  std::mutex mutex;
  CaptureWatchFacts facts;  // guarded by mutex
};

// Sets the step and, when the request has no start yet, starts it now.
void watch_step(CaptureWatch& watch, std::string_view step);

// One look of the watch at `now`: false when the capture made its first picture (the watch is
// over); else, once `due` has come, logs the warning and moves `due` 5 s on.
bool capture_watch_look(platform::WindowId window,
                        CaptureWatch& watch,
                        platform::SteadyTime began,
                        platform::SteadyTime& due,
                        platform::SteadyTime now);

// The watch loop: a look every 250 ms until the first picture or until `stop`.
void report_capture_source(platform::WindowId window,
                           CaptureWatch& watch,
                           std::stop_token stop,
                           platform::SteadyTime began);

// The body of the "capture-watch" thread: the loop, then it lets go of the watch.
void capture_watch_thread(platform::WindowId window,
                          std::shared_ptr<CaptureWatch> watch,
                          std::stop_token stop,
                          platform::SteadyTime began);

// Starts the "capture-watch" thread (it ends at `stop`, and the process's end joins it); the error
// when it cannot be started.
Result<void, Error> start_capture_watch(platform::WindowId window,
                                        std::shared_ptr<CaptureWatch> watch,
                                        std::stop_token stop,
                                        platform::SteadyTime began);

}  // namespace kestrovan::media
