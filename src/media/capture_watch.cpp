#include "media/capture_watch.h"

#include <pthread.h>

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "core/process_snapshot.h"
#include "media/desktop_duplication.h"
#include "media/geometry.h"
#include "platform/services.h"
#include "platform/window_queries.h"
#include "runtime/blocking.h"

namespace kestrovan::media {
namespace {

int64_t ms_between(platform::SteadyTime from, platform::SteadyTime to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

std::string warning(platform::WindowId window,
                    const CaptureWatchFacts& f,
                    platform::SteadyTime began,
                    platform::SteadyTime now) {
  auto& desktop = platform::desktop();
  const std::string thread = f.step_since
                                 ? fmt::format("has been inside one call for {} ms, at: {}",
                                               ms_between(*f.step_since, now), f.step)
                                 : fmt::format("is between calls, last at: {}", f.step);
  const auto facts = desktop.facts(window);
  std::string program = "?";
  if (facts) {
    if (auto exe = core::process_exe_name(facts->pid))
      program = *exe;
  }
  std::optional<Rect> monitor;
  if (const auto id = desktop.monitor_of(window)) {
    if (const auto info = desktop.monitor_info(*id))
      monitor = info->rect;
  }
  const bool minimized = facts && facts->placement == platform::Placement::Minimized;
  return fmt::format(
      "no picture {} ms after the capture began: source {}{}; the capture thread {}; nothing "
      "made because {}; the app's own windows: {}; the window {} (program {}), its monitor {}; "
      "minimized {}, duplication {}, area {}",
      ms_between(began, now), f.has_scene ? "the app's own windows" : "the monitor's duplication",
      f.forced ? " (forced)" : "", thread, f.reason.empty() ? "it did not say" : f.reason,
      f.scene_state, describe_rect(platform::window_frame_rect(window)), program,
      describe_rect(monitor), minimized, f.has_duplication ? "made" : "none",
      describe_rect(f.area));
}

}  // namespace

void watch_step(CaptureWatch& watch, std::string_view step) {
  std::lock_guard lock(watch.mutex);
  watch.facts.step = step;
  if (!watch.facts.step_since)
    watch.facts.step_since = platform::clock().steady_now();
}

bool capture_watch_look(platform::WindowId window,
                        CaptureWatch& watch,
                        platform::SteadyTime began,
                        platform::SteadyTime& due,
                        platform::SteadyTime now) {
  CaptureWatchFacts facts;
  {
    std::lock_guard lock(watch.mutex);
    if (watch.facts.pictures != 0)
      return false;
    facts = watch.facts;
  }
  if (now < due)
    return true;
  due = now + kWatchReportEvery;
  if (log::enabled(log::Level::Warn, kCaptureTarget))
    log::emit(log::Level::Warn, kCaptureTarget, warning(window, facts, began, now));
  return true;
}

void report_capture_source(platform::WindowId window,
                           CaptureWatch& watch,
                           std::stop_token stop,
                           platform::SteadyTime began) {
  auto& clock = platform::clock();
  platform::SteadyTime due = began + kFirstWatchReport;
  while (!stop.stop_requested()) {
    clock.sleep_for(kWatchLookEvery, stop);
    if (stop.stop_requested())
      return;
    if (!capture_watch_look(window, watch, began, due, clock.steady_now()))
      return;
  }
}

void capture_watch_thread(platform::WindowId window,
                          std::shared_ptr<CaptureWatch> watch,
                          std::stop_token stop,
                          platform::SteadyTime began) {
  report_capture_source(window, *watch, std::move(stop), began);
  watch.reset();
}

Result<void, Error> start_capture_watch(platform::WindowId window,
                                        std::shared_ptr<CaptureWatch> watch,
                                        std::stop_token stop,
                                        platform::SteadyTime began) {
  try {
    // On a thread the process's end joins.
    runtime::start_process_thread(
        [window, watch = std::move(watch), stop = std::move(stop), began]() mutable {
          pthread_setname_np(pthread_self(), "capture-watch");
          capture_watch_thread(window, std::move(watch), std::move(stop), began);
        });
  } catch (const std::system_error& e) {
    return Err{Error(e.what())};
  }
  return {};
}

}  // namespace kestrovan::media
