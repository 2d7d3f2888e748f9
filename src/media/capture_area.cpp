#include "media/capture_area.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"
#include "media/desktop_duplication.h"
#include "platform/services.h"
#include "platform/window_queries.h"

namespace kestrovan::media {
namespace {

// The width and height of `r`, each one pixel less when odd, from the same corner.
Rect even_sized(const Rect& r) {
  return {r.left, r.top, static_cast<int32_t>(r.left + (r.width() & ~int64_t{1})),
          static_cast<int32_t>(r.top + (r.height() & ~int64_t{1}))};
}

bool inside(const Rect& r, const Rect& bounds) {
  return r.left >= bounds.left && r.top >= bounds.top && r.right <= bounds.right &&
         r.bottom <= bounds.bottom;
}

// Counted by the walk: shown, not transparent to the mouse, not cloaked, and touching the
// monitor; its frame.
std::optional<Rect> counted_frame(WindowId w, const Rect& monitor) {
  const auto facts = platform::desktop().facts(w);
  if (!facts || !facts->visible || facts->placement == platform::Placement::Minimized ||
      (facts->ex_style & platform::win::kWsExTransparent) != 0 || facts->cloaked != 0)
    return std::nullopt;
  const auto frame = platform::window_frame_rect(w);
  if (!frame || intersection(*frame, monitor).empty())
    return std::nullopt;
  return frame;
}

}  // namespace

std::optional<Rect> capture_area(AreaHold& hold,
                                 const Rect& window,
                                 std::span<const Rect> app_windows_over,
                                 const Rect& monitor,
                                 platform::SteadyTime now) {
  std::optional<Rect> candidate;
  if (!intersection(window, monitor).empty()) {
    Rect grown = window;
    for (const Rect& r : app_windows_over) {
      if (r.empty() || intersection(r, monitor).empty())
        continue;
      grown = {std::min(grown.left, r.left), std::min(grown.top, r.top),
               std::max(grown.right, r.right), std::max(grown.bottom, r.bottom)};
    }
    const Rect cut = intersection(grown, monitor);
    if (cut.width() >= 2 && cut.height() >= 2)
      candidate = even_sized(cut);
  }
  if (!candidate) {
    hold = {};
    return std::nullopt;
  }
  if (hold.window == window && hold.area && inside(*candidate, *hold.area)) {
    if (*candidate == *hold.area) {
      hold.since.reset();
      return hold.area;
    }
    if (!hold.since)
      hold.since = now;
    // A clock that went back has waited 0 s.
    if (std::max(now - *hold.since, platform::SteadyTime::duration::zero()) < kAreaShrinkHold)
      return hold.area;
  }
  hold = {std::nullopt, candidate, window};
  return candidate;
}

std::vector<WindowAbove> windows_above_main(OtherWindowsCover& cover,
                                            const Rect& window,
                                            const Rect& monitor) {
  auto& desktop = platform::desktop();
  std::vector<WindowAbove> out;
  auto at = desktop.top_window();
  for (int looked = 0;
       at && *at != 0 && *at != cover.test.main_window && looked < kMaxWindowsWalked; ++looked) {
    const WindowId w = *at;
    if (const auto frame = counted_frame(w, monitor))
      out.push_back({w, *frame, is_app_window(cover.test, w, window)});
    at = desktop.window_below(w);
  }
  return out;
}

std::vector<Rect> app_windows_over(OtherWindowsCover& cover,
                                   const Rect& window,
                                   const Rect& monitor) {
  return own_window_frames(windows_above_main(cover, window, monitor));
}

bool over_list_stale(const Rect& window,
                     platform::SteadyTime now,
                     const std::optional<std::pair<platform::SteadyTime, Rect>>& last) {
  if (!last || last->second != window)
    return true;
  return std::max(now - last->first, platform::SteadyTime::duration::zero()) >= kOverListFresh;
}

const platform::Texture* usable_window_frame(const Rect& window,
                                             std::optional<FrameMismatch>& last_mismatch,
                                             const platform::Texture* frame,
                                             uint32_t frame_width,
                                             uint32_t frame_height) {
  if (!frame)
    return nullptr;
  if (frame_width == window.width() && frame_height == window.height()) {
    last_mismatch.reset();
    return frame;
  }
  const FrameMismatch mismatch{frame_width, frame_height, static_cast<int32_t>(window.width()),
                               static_cast<int32_t>(window.height())};
  if (last_mismatch != mismatch) {
    KLOG_INFO(
        kCaptureTarget,
        fmt::format("the window's own capture is {}x{}, the window {}x{}: the desktop's "
                    "picture this time",
                    frame_width, frame_height, mismatch.window_width, mismatch.window_height));
    last_mismatch = mismatch;
  }
  return nullptr;
}

std::vector<Rect> rects_relative_to_area(const Rect& area,
                                         std::span<const Rect> first,
                                         std::span<const Rect> second) {
  std::vector<Rect> out;
  out.reserve(first.size() + second.size());
  for (auto list : {first, second}) {
    for (const Rect& r : list)
      out.push_back(
          {r.left - area.left, r.top - area.top, r.right - area.left, r.bottom - area.top});
  }
  return out;
}

}  // namespace kestrovan::media
