// The records of changed windows, the registry across sessions, the restore pass and the
// screen layout line.
#include "apps/window_records.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "apps/window_control_state.h"
#include "apps/window_fit.h"
#include "base/log.h"
#include "core/process_snapshot.h"
#include "platform/clock.h"
#include "platform/services.h"
#include "platform/window_queries.h"
#include "runtime/blocking.h"

namespace kestrovan::apps {
namespace {

using namespace std::chrono_literals;
using platform::Placement;
using platform::WindowId;

constexpr char kTarget[] = "kestrovan_streamer::apps";
constexpr size_t kLayoutWindowLimit = 40;
constexpr auto kLaterLayoutDelay = 2s;

std::string rect_or(const std::optional<Rect>& r, const char* none) {
  return r ? rect_text(*r) : std::string(none);
}

int show_command(Placement p) {
  switch (p) {
    case Placement::Maximized:
      return 3;
    case Placement::Minimized:
      return 2;
    case Placement::Normal:
      break;
  }
  return 1;
}

struct RegistryEntry {
  std::shared_ptr<std::atomic<bool>> changed;
  WindowId window = 0;
  uint32_t pid = 0;
  WindowRecord record;
};

struct Registry {
  std::mutex mutex;
  std::vector<RegistryEntry> entries;  // guarded by mutex
};

// Lives for the process (and past its static destructors, which sessions' threads may outlive).
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

struct LaterLayouts {
  std::mutex mutex;
  std::condition_variable ended;
  size_t running = 0;  // guarded by mutex
};

LaterLayouts& later_layouts() {
  static auto* l = new LaterLayouts;
  return *l;
}

bool intersects(const Rect& a, const Rect& b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

int64_t distance_to(const Rect& r, const Rect& m) {
  const int64_t dx = r.right <= m.left ? int64_t{m.left} - r.right
                     : m.right <= r.left ? int64_t{r.left} - m.right
                                         : 0;
  const int64_t dy = r.bottom <= m.top ? int64_t{m.top} - r.bottom
                     : m.bottom <= r.top ? int64_t{r.top} - m.bottom
                                         : 0;
  return dx * dx + dy * dy;
}

// A rectangle that lies off every monitor now (one was unplugged since) is moved, keeping its
// size where it fits, onto the work area of the nearest monitor, so the window is not lost.
Rect onto_a_monitor(const Rect& r) {
  const auto monitors = platform::desktop().monitors();
  if (monitors.empty())
    return r;
  const platform::Monitor* nearest = nullptr;
  int64_t best = 0;
  for (const auto& m : monitors) {
    if (intersects(r, m.rect))
      return r;
    const int64_t d = distance_to(r, m.rect);
    if (!nearest || d < best) {
      nearest = &m;
      best = d;
    }
  }
  const Rect& a = nearest->work;
  const auto w = static_cast<int32_t>(std::min(r.width(), a.width()));
  const auto h = static_cast<int32_t>(std::min(r.height(), a.height()));
  const int32_t left = std::clamp(r.left, a.left, a.right - w);
  const int32_t top = std::clamp(r.top, a.top, a.bottom - h);
  return Rect{left, top, left + w, top + h};
}

}  // namespace

RegistryLookup changed_window_lookup(WindowId w) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (auto it = r.entries.begin(); it != r.entries.end(); ++it) {
    if (it->window != w)
      continue;
    const uint32_t pid = platform::desktop().is_window(w) ? platform::window_process_id(w) : 0;
    if (pid != 0 && pid == it->pid && it->changed->load()) {
      KLOG_INFO(kTarget, fmt::format("window {} was left changed by an earlier session that never "
                                     "put it back: its placement from before that session is the "
                                     "one to put back",
                                     platform::window_hex(w)));
      return {it->changed, it->record};
    }
    r.entries.erase(it);
    break;
  }
  return {std::make_shared<std::atomic<bool>>(false), std::nullopt};
}

void changed_window_add(const WindowRecord& record) {
  const uint32_t pid = platform::window_process_id(record.window);
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (const auto& e : r.entries) {
    if (e.window == record.window)
      return;
  }
  r.entries.push_back({record.changed, record.window, pid, record});
}

void changed_window_remove(WindowId w) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.entries, [&](const RegistryEntry& e) { return e.window == w; });
}

bool changed_window_known(WindowId w) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (const auto& e : r.entries) {
    if (e.window == w)
      return true;
  }
  return false;
}

void record_window_placement(std::mutex& mutex,
                             std::vector<WindowRecord>& records,
                             WindowId w,
                             const Rect& before) {
  std::lock_guard lock(mutex);
  for (const auto& r : records) {
    if (r.window == w)
      return;
  }
  const auto placement = platform::desktop().placement(w);
  if (!placement)
    return;
  std::optional<Rect> shown_at;
  if (placement->placement != Placement::Maximized)
    shown_at = before;
  records.push_back(
      {std::make_shared<std::atomic<bool>>(true), w, shown_at, placement});
}

void restore_window_records(std::vector<WindowRecord>& records) {
  auto& desktop = platform::desktop();
  for (auto& r : records) {
    changed_window_remove(r.window);
    if (!r.changed || !r.changed->load() || !desktop.is_window(r.window))
      continue;
    if (is_full_screen(placement_facts(r.window))) {
      KLOG_DEBUG(kTarget, fmt::format("not restoring {}: it is full screen now", platform::window_hex(r.window)));
      continue;
    }
    const auto now = platform::window_frame_rect(r.window);
    const auto facts = desktop.facts(r.window);
    const bool zoomed = facts && facts->placement == Placement::Maximized;
    KLOG_DEBUG(kTarget,
               fmt::format("putting {} back: now visible {} zoomed {}; placement show {} normal {}; "
                           "shown at {}",
                           platform::window_hex(r.window), rect_or(now, "none"), zoomed,
                           r.placement ? show_command(r.placement->placement) : 0,
                           r.placement ? fmt::format("{}", r.placement->normal) : "none",
                           rect_or(r.shown_at, "none")));
    std::optional<Rect> shown_at = r.shown_at;
    if (shown_at)
      shown_at = onto_a_monitor(*shown_at);
    if (r.placement) {
      platform::WindowPlacement placement = *r.placement;
      placement.normal = onto_a_monitor(placement.normal);
      if (auto set = desktop.set_placement(r.window, placement); !set) {
        KLOG_WARN(kTarget, fmt::format("putting window {} back failed: {}", platform::window_hex(r.window),
                                       set.error().text));
      }
    }
    if (shown_at) {
      const auto frame = platform::window_frame_rect(r.window);
      if (!frame || *frame != *shown_at)
        move_window_frame(r.window, *shown_at);
    }
    const auto after = platform::window_frame_rect(r.window);
    std::string before;
    if (shown_at && (!after || *after != *shown_at))
      before = fmt::format(" (it was {} before the session)", *shown_at);
    KLOG_INFO(kTarget,
              fmt::format("put window {} back: {}{}", platform::window_hex(r.window), rect_or(after, "gone"), before));
  }
}

void snapshot_window_layout(std::string_view label) {
  auto& desktop = platform::desktop();
  std::vector<platform::Monitor> monitors;
  std::vector<std::string> monitor_texts;
  for (const auto id : desktop.monitor_handles()) {
    const auto m = desktop.monitor_info(id);
    if (!m)
      continue;
    monitor_texts.push_back(fmt::format("m{}{} {}x{}@{},{}", monitors.size(), m->primary ? "*" : "",
                                        m->rect.width(), m->rect.height(), m->rect.left,
                                        m->rect.top));
    monitors.push_back(*m);
  }
  std::vector<std::string> windows;
  for (const WindowId w : desktop.top_level_windows().windows) {
    if (windows.size() >= kLayoutWindowLimit)
      break;
    const auto f = desktop.facts(w);
    if (!f || !f->visible || f->owner != 0 || (f->ex_style & platform::win::kWsExToolWindow))
      continue;
    const auto rect = desktop.window_rect(w);
    if (!rect || rect->left >= rect->right || rect->top >= rect->bottom)
      continue;
    int index = -1;
    if (const auto mon = desktop.monitor_of(w)) {
      for (size_t i = 0; i < monitors.size(); ++i) {
        if (monitors[i].id == *mon)
          index = static_cast<int>(i);
      }
    }
    const char* shown = f->placement == Placement::Minimized   ? "min"
                        : f->placement == Placement::Maximized ? "max"
                                                               : "norm";
    windows.push_back(fmt::format("{} {} m{} {}x{}@{},{}",
                                  core::process_exe_name(f->pid).value_or("?"), shown, index,
                                  rect->width(), rect->height(), rect->left, rect->top));
  }
  KLOG_INFO(kTarget, fmt::format("window layout {}: monitors [{}] windows [{}]", label,
                                 fmt::join(monitor_texts, " | "), fmt::join(windows, " | ")));
}

void schedule_later_layout() {
  auto& later = later_layouts();
  {
    std::lock_guard lock(later.mutex);
    ++later.running;
  }
  try {
    // On a thread the process's end joins.
    runtime::start_process_thread([&later] {
      pthread_setname_np(pthread_self(), "layout-later");
      platform::clock().sleep_for(kLaterLayoutDelay);
      snapshot_window_layout("2 s after the end of the session");
      std::lock_guard lock(later.mutex);
      --later.running;
      later.ended.notify_all();
    });
  } catch (const std::system_error&) {
    std::lock_guard lock(later.mutex);
    --later.running;
  }
}

bool wait_for_later_layouts(std::chrono::milliseconds limit) {
  auto& later = later_layouts();
  std::unique_lock lock(later.mutex);
  return later.ended.wait_for(lock, limit, [&] { return later.running == 0; });
}

}  // namespace kestrovan::apps
