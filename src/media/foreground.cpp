#include "media/foreground.h"

#include <pthread.h>

#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "platform/services.h"
#include "platform/window_events.h"
#include "runtime/blocking.h"

namespace kestrovan::media {
namespace {

constexpr char kTarget[] = "kestrovan_streamer::platform::windows::foreground";
// How long the first reader waits for the hook to be set.
constexpr std::chrono::seconds kHookWait{2};

struct History {
  std::mutex mutex;
  std::deque<ForegroundEntry> entries;  // guarded by mutex; oldest first
};

History& history() {
  static History* h = new History;  // never torn down: the watch thread outlives main's return
  return *h;
}

// GA_ROOT of the window, or the window itself when it has no root.
platform::WindowId root_window(platform::WindowId w) {
  const platform::WindowId root = platform::desktop().root_of(w);
  return root != 0 ? root : w;
}

}  // namespace

void record_foreground_window(platform::WindowId w, platform::SteadyTime at) {
  if (w == 0)
    return;
  const platform::WindowId window = root_window(w);
  KLOG_DEBUG(kTarget, "in front now", {"window", fmt::format("0x{:x}", window)});
  auto& h = history();
  std::lock_guard lock(h.mutex);
  if (h.entries.size() >= kForegroundHistoryLimit)
    h.entries.pop_front();
  h.entries.push_back({window, at});
}

namespace {

// The thread's body; `hooked` (when given) is set once the hook is in place or refused, so that
// changes made after start_foreground_watch returns are seen. It runs until `stop`.
void watch(std::promise<void>* hooked, std::stop_token stop) {
  auto hook = platform::window_events().subscribe(
      platform::win::kEventSystemForeground, platform::win::kEventSystemForeground,
      {.pid = std::nullopt, .skip_own_process = true}, [](const platform::WindowEvent& e) {
        record_foreground_window(e.window, platform::clock().steady_now());
      });
  if (!hook) {
    KLOG_WARN(kTarget,
              "cannot watch which window comes to the front; starts are told by their windows "
              "alone");
  }
  if (hooked)
    hooked->set_value();
  if (!hook)
    return;
  (*hook)->run_loop(std::move(stop));
}

}  // namespace

void foreground_watch_thread() {
  watch(nullptr, {});
}

void start_foreground_watch() {
  static std::once_flag once;
  std::call_once(once, [] {
    const auto now = platform::clock().steady_now();
    // An hour back when the monotonic clock reaches that far, else now.
    const auto before = now.time_since_epoch() >= kBeforeTheWatch ? now - kBeforeTheWatch : now;
    record_foreground_window(platform::desktop().foreground(), before);
    auto hooked = std::make_shared<std::promise<void>>();
    auto ready = hooked->get_future();
    try {
      // It lasts until the process's stop, and the process's end joins it.
      runtime::start_process_thread([hooked](std::stop_token stop) {
        pthread_setname_np(pthread_self(), "foreground");
        watch(hooked.get(), std::move(stop));
      });
    } catch (const std::system_error& e) {
      KLOG_WARN(kTarget, fmt::format("cannot watch which window comes to the front: {}", e.what()));
      return;
    }
    // Setting the hook takes a moment; a change in that moment would go unseen.
    ready.wait_for(kHookWait);
  });
}

std::vector<ForegroundEntry> note_foreground_change() {
  start_foreground_watch();
  const platform::WindowId front = platform::desktop().foreground();
  if (front != 0) {
    const platform::WindowId window = root_window(front);
    bool differs = true;
    {
      auto& h = history();
      std::lock_guard lock(h.mutex);
      differs = h.entries.empty() || h.entries.back().window != window;
    }
    if (differs)
      record_foreground_window(front, platform::clock().steady_now());
  }
  return foreground_history();
}

std::vector<ForegroundEntry> foreground_history() {
  auto& h = history();
  std::lock_guard lock(h.mutex);
  return {h.entries.begin(), h.entries.end()};
}

}  // namespace kestrovan::media
