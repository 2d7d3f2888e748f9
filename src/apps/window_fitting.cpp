// Fitting the streamed window to the viewer, on the window control thread's `WindowState`: a
// full fit, the refit that follows what the window did, applying a rectangle while learning the
// app's size limits, the reasons to keep the app's own size, and the 500 ms timer step.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "apps/monitor_span.h"
#include "apps/window_control_state.h"
#include "base/log.h"
#include "media/bring_to_front.h"
#include "media/geometry.h"
#include "media/window_facts.h"
#include "platform/processes.h"
#include "platform/services.h"
#include "platform/window_queries.h"

namespace kestrovan::apps {
namespace {

using namespace std::chrono_literals;
using platform::WindowId;

constexpr char kTarget[] = "kestrovan_streamer::apps";
// A window that covers its monitor is given this long to settle (a game or player going full
// screen) before it is fitted again.
constexpr auto kCoverWait = 1s;
// How long after a fit the window's own changes count as its answer to that fit.
constexpr auto kFitAnswerWindow = 1500ms;
// SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOOWNERZORDER.
constexpr uint32_t kPlaceFlags = 0x214;

platform::SteadyTime now() {
  return platform::clock().steady_now();
}

std::optional<platform::WindowFacts> facts_of(WindowId w) {
  return platform::desktop().facts(w);
}

bool is_minimized(WindowId w) {
  const auto f = facts_of(w);
  return f && f->placement == platform::Placement::Minimized;
}

bool is_maximized(WindowId w) {
  const auto f = facts_of(w);
  return f && f->placement == platform::Placement::Maximized;
}

bool is_resizable(WindowId w) {
  const auto f = facts_of(w);
  return f && (f->style & platform::win::kWsThickFrame) != 0;
}

std::string size_text(const std::optional<Rect>& r) {
  return r ? fmt::format("{}x{}", r->width(), r->height()) : std::string("0x0");
}

std::string keep_reason_log(const KeepReason& reason, const std::optional<Rect>& frame) {
  if (std::holds_alternative<FullScreen>(reason))
    return fmt::format("the app is full screen ({}): keeping its size and shape", size_text(frame));
  if (const auto* game = std::get_if<GameReason>(&reason))
    return fmt::format("a game ({}): keeping its size and shape ({})", game_reason_text(*game),
                       size_text(frame));
  return fmt::format("the app is set never to be resized ({}): keeping its size and shape",
                     size_text(frame));
}

}  // namespace

std::optional<PlacementFacts> placement_facts(WindowId w) {
  const auto f = media::window_monitor_facts(w);
  if (!f)
    return std::nullopt;
  return PlacementFacts{.frame = f->window,
                        .monitor = f->monitor,
                        .has_caption = f->has_caption,
                        .resizable = f->sizing_border,
                        .topmost = f->topmost,
                        .maximized = f->maximized,
                        .presentation = f->exclusive_full_screen};
}

void move_window_frame(WindowId w, const Rect& wanted) {
  auto& desktop = platform::desktop();
  const auto outer = desktop.window_rect(w);
  const auto frame = platform::window_frame_rect(w);
  const auto f = desktop.facts(w);
  if (!outer || !frame || !f)
    return;
  // The outer rectangle asked for is `wanted` widened by the invisible borders.
  const int64_t left = int64_t{wanted.left} - (frame->left - outer->left);
  const int64_t top = int64_t{wanted.top} - (frame->top - outer->top);
  const int64_t right = int64_t{wanted.right} + (outer->right - frame->right);
  const int64_t bottom = int64_t{wanted.bottom} + (outer->bottom - frame->bottom);
  auto clamp = [](int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
  };
  uint32_t flags = kPlaceFlags;
  if (f->pid != platform::processes().self())
    flags |= platform::win::kSwpAsyncWindowPos;
  if (auto done = desktop.set_pos(w, platform::win::kHwndTop,
                                  {clamp(left), clamp(top), clamp(right), clamp(bottom)}, flags);
      !done) {
    KLOG_DEBUG(kTarget, fmt::format("SetWindowPos(0x{:x}) failed: {}", w, done.error().text));
  }
}

Rect placement_area(WindowState& s, const platform::MonitorInfo& monitor) {
  Rect area = monitor.work;
  std::vector<Rect> named{monitor.work};
  if (s.viewport.span) {
    const auto all = platform::all_monitor_infos();
    const auto it = std::find_if(all.begin(), all.end(), [&](const platform::MonitorRecord& m) {
      return m.handle == monitor.handle;
    });
    if (it != all.end()) {
      area = monitor_span_layout(all, static_cast<size_t>(it - all.begin()));
      named.clear();
      for (const auto& m : all) {
        const Rect overlap = media::intersection(m.monitor, area);
        if (!overlap.empty())
          named.push_back(m.work);
      }
    }
  }
  if (!s.area_logged || area != s.last_area) {
    std::string works;
    for (const Rect& r : named)
      works += (works.empty() ? "" : " | ") + rect_text(r);
    KLOG_INFO(kTarget, fmt::format("fitting the window across {} monitor{}: {} (monitor work areas {})",
                                   named.size(), named.size() == 1 ? "" : "s", rect_text(area),
                                   works));
  }
  s.area_logged = true;
  s.last_area = area;
  return area;
}

void publish_fit_percent(WindowState& s) {
  const auto frame = platform::window_frame_rect(s.main);
  const auto monitor = platform::window_monitor_info(s.main);
  if (!frame || !monitor)
    return;
  const Rect area = placement_area(s, *monitor);
  const uint16_t percent = fit_percent(*frame, area, s.aspect);
  if (s.shared->fitted_percent.exchange(percent) != percent) {
    KLOG_INFO(kTarget,
              fmt::format("window at {}x{}: {}% of the size that fits the viewer's screen (asked {}%)",
                          frame->width(), frame->height(), percent, s.viewport.scale_pct));
  }
}

bool fit_full_screen_app(WindowState& s) {
  const auto reason = keep_reason_now(s.never_resize, placement_facts(s.main), s.base_keep);
  const auto frame = platform::window_frame_rect(s.main);
  if (reason) {
    if (s.applied_keep != reason) {
      KLOG_INFO(kTarget, keep_reason_log(*reason, frame));
      s.applied_keep = reason;
      if (std::holds_alternative<FullScreen>(*reason))
        s.send(WindowEvent::WentFullScreen);
    }
    s.cover_since.reset();
    s.kept.reset();
    s.shared->fitted.store(false);
    s.shared->fitted_percent.store(100);
    if (!std::holds_alternative<NeverResize>(*reason))
      contain_app_windows(s);
    return true;
  }
  if (s.applied_keep) {
    KLOG_INFO(kTarget, fmt::format("the app is no longer full screen ({}): fitting it to the viewer "
                                   "again",
                                   size_text(frame)));
    s.applied_keep.reset();
  }
  return false;
}

void keep_unresizable_window(WindowState& s, const Rect& area) {
  const auto frame = platform::window_frame_rect(s.main);
  if (!frame)
    return;
  const Rect q = media::fit_rect(*frame, area, false);
  if (q != *frame) {
    s.set_changed();
    move_window_frame(s.main, q);
  }
  if (!s.kept || *s.kept != q) {
    KLOG_INFO(kTarget, fmt::format("the app's window cannot be resized; keeping it at {}x{} for the "
                                   "viewer to letterbox",
                                   q.width(), q.height()));
  }
  s.kept = q;
  publish_fit_percent(s);
  s.shared->fitted.store(false);
  contain_app_windows(s);
}

void fit_app_window(WindowState& s, Rect requested) {
  std::optional<Rect> area;
  if (const auto monitor = platform::window_monitor_info(s.main)) {
    area = placement_area(s, *monitor);
    requested = limit_request(requested, s.min_size, s.max_size, *area);
  }
  const auto frame = platform::window_frame_rect(s.main);
  if (!frame || *frame != requested) {
    s.set_changed();
    move_window_frame(s.main, requested);
    Rect asked = requested;
    const auto answered = platform::window_frame_rect(s.main);
    if (answered && area && *answered != requested) {
      auto next = learn_min_size(requested, *answered, s.min_size, *area);
      if (!next)
        next = learn_max_size(requested, *answered, s.max_size, *area);
      if (next) {
        KLOG_INFO(kTarget, fmt::format("the app made its window {}x{} instead of {}x{}: asking for "
                                       "{}x{}",
                                       answered->width(), answered->height(), requested.width(),
                                       requested.height(), next->width(), next->height()));
        move_window_frame(s.main, *next);
        asked = *next;
      }
    }
    s.last_asked = asked;
    s.last_fit = now();
    const auto final_frame = platform::window_frame_rect(s.main);
    if (final_frame && *final_frame != asked && !matches_aspect(*final_frame, s.aspect)) {
      KLOG_INFO(kTarget, fmt::format("app kept {} instead of {}; not forcing it", *final_frame, asked));
      s.kept = *final_frame;
    }
  }
  publish_fit_percent(s);
  s.shared->fitted.store(true);
  contain_app_windows(s);
}

void fit_window_now(WindowState& s) {
  (void)ensure_app_on_this_desktop(s.main, kQuickDesktopWays);
  if (is_minimized(s.main)) {
    s.set_changed();
    platform::desktop().show(s.main, platform::win::kSwRestore);
  }
  if (fit_full_screen_app(s))
    return;
  if (s.settle_deadline && *s.settle_deadline > now()) {
    publish_fit_percent(s);
    return;
  }
  if (is_maximized(s.main) && is_resizable(s.main)) {
    s.set_changed();
    platform::desktop().show(s.main, platform::win::kSwRestore);
  }
  const auto frame = platform::window_frame_rect(s.main);
  const auto monitor = platform::window_monitor_info(s.main);
  if (!frame || !monitor)
    return;
  const Rect area = placement_area(s, *monitor);
  if (!is_resizable(s.main)) {
    keep_unresizable_window(s, area);
    return;
  }
  if (covers_monitor(*frame, monitor->monitor)) {
    if (!s.cover_since)
      s.cover_since = now();
    if (now() - *s.cover_since < kCoverWait) {
      publish_fit_percent(s);
      return;
    }
  }
  s.cover_since.reset();
  fit_app_window(s, viewer_target_rect(area, s.viewport));
}

void refit_app_window(WindowState& s, uint8_t code) {
  if (fit_full_screen_app(s))
    return;
  if (s.settle_deadline && *s.settle_deadline > now()) {
    publish_fit_percent(s);
    return;
  }
  if (is_maximized(s.main)) {
    fit_window_now(s);
    return;
  }
  const auto frame = platform::window_frame_rect(s.main);
  const auto monitor = platform::window_monitor_info(s.main);
  if (!frame || !monitor)
    return;
  const Rect f = *frame;
  const Rect area = placement_area(s, *monitor);
  if (!is_resizable(s.main)) {
    keep_unresizable_window(s, area);
    return;
  }
  if (s.kept && *s.kept == f) {
    contain_app_windows(s);
    return;
  }
  if (code == kDragNone && s.last_fit && now() - *s.last_fit < kFitAnswerWindow &&
      f != s.last_asked) {
    s.last_fit.reset();
    const Rect asked = s.last_asked;
    auto next = learn_min_size(asked, f, s.min_size, area);
    if (!next)
      next = learn_max_size(asked, f, s.max_size, area);
    if (next) {
      KLOG_INFO(kTarget, fmt::format("the app kept {}x{} for {}x{}: asking for {}x{}", f.width(),
                                     f.height(), asked.width(), asked.height(), next->width(),
                                     next->height()));
      fit_app_window(s, *next);
      return;
    }
    if (!matches_aspect(f, s.aspect)) {
      KLOG_INFO(kTarget, fmt::format("app kept {} instead of {}; not forcing it", f, asked));
      s.kept = f;
      publish_fit_percent(s);
      contain_app_windows(s);
      return;
    }
  }
  if (covers_monitor(f, monitor->monitor)) {
    if (!s.cover_since)
      s.cover_since = now();
    if (now() - *s.cover_since < kCoverWait)
      return;
    s.cover_since.reset();
  } else {
    s.cover_since.reset();
  }
  const bool inside = f.left >= area.left && f.top >= area.top && f.right <= area.right &&
                      f.bottom <= area.bottom;
  const Rect target = matches_aspect(f, s.aspect) && inside ? f : snap_to_aspect(f, s.aspect, code, area);
  fit_app_window(s, target);
}

void fit_settled_window(WindowState& s) {
  if (s.main_gone || !s.dragging.empty())
    return;
  if (s.front_retries > 0) {
    --s.front_retries;
    if (media::bring_window_to_front(s.main)) {
      KLOG_INFO(kTarget, "the app's window came to the front on another try");
      s.front_retries = 0;
    }
  }
  if (s.settle_deadline) {
    if (now() < *s.settle_deadline)
      return;
    s.settle_deadline.reset();
    KLOG_INFO(kTarget, "the new window has settled; fitting it now");
    fit_window_now(s);
    return;
  }
  const bool covered_long = s.cover_since && now() - *s.cover_since >= kCoverWait;
  if (covered_long ||
      keep_reason_now(s.never_resize, placement_facts(s.main), s.base_keep) != s.applied_keep)
    refit_app_window(s, kDragNone);
}

}  // namespace kestrovan::apps
