#include "platform/window_queries.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/log.h"
#include "base/utf8.h"
#include "platform/services.h"

namespace kestrovan::platform {
namespace {

using platform::win::kWsCaption;
using platform::win::kWsThickFrame;

constexpr char kWindowsTarget[] = "kestrovan_streamer::platform::windows";
constexpr char kGeometryTarget[] = "kestrovan_streamer::geometry_trace";
// 96 DPI is 100 %.
constexpr uint32_t kBaseDpi = 96;
constexpr int kMaxZOrderSteps = 4096;
// SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOOWNERZORDER.
constexpr uint32_t kPlaceFlags =
    platform::win::kSwpNoZOrder | platform::win::kSwpNoActivate | platform::win::kSwpNoOwnerZOrder;
// The buffer is_console_window reads the class name into, in UTF-16 units with the NUL.
constexpr size_t kConsoleClassBuffer = 64;

int32_t saturate(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

}  // namespace

std::optional<Rect> window_frame_rect(WindowId w) {
  auto& desktop = platform::desktop();
  if (auto frame = desktop.frame_bounds(w))
    return frame;
  return desktop.window_rect(w);
}

std::optional<Rect> window_rect(WindowId w) {
  return platform::desktop().window_rect(w);
}

std::optional<MonitorInfo> window_monitor_info(WindowId w) {
  auto& desktop = platform::desktop();
  const auto monitor = desktop.monitor_of(w);
  if (!monitor)
    return std::nullopt;
  const auto info = desktop.monitor_info(*monitor);
  if (!info)
    return std::nullopt;
  return MonitorInfo{info->rect, info->work, *monitor};
}

std::optional<MonitorRecord> monitor_info_with_scale(MonitorId monitor) {
  auto& desktop = platform::desktop();
  const auto info = desktop.monitor_info(monitor);
  if (!info)
    return std::nullopt;
  uint32_t scale = 100;
  if (const auto dpi = desktop.monitor_dpi(monitor); dpi && *dpi != 0)
    scale = static_cast<uint32_t>(uint64_t{*dpi} * 100 / kBaseDpi);
  return MonitorRecord{monitor, info->work, info->rect, scale};
}

std::vector<MonitorRecord> collect_monitor_infos(std::span<const MonitorId> monitors) {
  std::vector<MonitorRecord> out;
  for (const MonitorId m : monitors) {
    if (auto record = monitor_info_with_scale(m))
      out.push_back(*record);
  }
  return out;
}

std::vector<MonitorRecord> all_monitor_infos() {
  const auto handles = platform::desktop().monitor_handles();
  return collect_monitor_infos(handles);
}

std::optional<Rect> virtual_screen_rect() {
  const Rect r = platform::desktop().virtual_screen();
  if (r.width() < 1 || r.height() < 1)
    return std::nullopt;
  return r;
}

uint32_t window_process_id(WindowId w) {
  const auto facts = platform::desktop().facts(w);
  return facts ? facts->pid : 0;
}

bool window_has_process(WindowId w) {
  return window_process_id(w) != 0;
}

WindowVisibility window_visibility(WindowId w) {
  auto& desktop = platform::desktop();
  if (!desktop.is_window(w))
    return {};
  const auto frame = window_frame_rect(w);
  const auto facts = desktop.facts(w);
  if (!frame || !facts)
    return {};
  WindowVisibility v;
  v.width = saturate(frame->width());
  v.height = saturate(frame->height());
  v.framed = (facts->style & kWsCaption) == kWsCaption || (facts->style & kWsThickFrame);
  const bool transparent = facts->ex_style & platform::win::kWsExTransparent;
  v.see_through = transparent;
  // The layered attributes are read only for a layered window; without them only
  // WS_EX_TRANSPARENT counts.
  if ((facts->ex_style & platform::win::kWsExLayered) && facts->layered) {
    v.see_through = transparent || ((facts->layered->flags & platform::win::kLwaAlpha) &&
                                    facts->layered->alpha == 0);
  }
  v.state = facts->placement == platform::Placement::Minimized ? WindowState::Minimized
                                                               : WindowState::Shown;
  return v;
}

std::optional<uint8_t> showing_rank(const WindowVisibility& v) {
  switch (v.state) {
    case WindowState::Gone:
      return std::nullopt;
    case WindowState::Minimized:
      return v.see_through ? 2 : 0;
    case WindowState::Shown:
      if (v.width < 100 || v.height < 50 || v.see_through)
        return 2;
      return v.framed ? 0 : 1;
  }
  return std::nullopt;
}

std::optional<WindowId> classify_windows_visibility(std::span<const WindowId> candidates) {
  std::optional<WindowId> best;
  uint8_t best_rank = 0;
  for (const WindowId w : candidates) {
    const auto rank = showing_rank(window_visibility(w));
    if (!rank)
      continue;
    if (!best || *rank < best_rank)
      best = w, best_rank = *rank;
  }
  return best;
}

WindowOverview window_facts(WindowId w) {
  auto& desktop = platform::desktop();
  if (!desktop.is_window(w))
    return {};
  const auto frame = window_frame_rect(w);
  if (!frame)
    return {};
  WindowOverview out;
  out.frame = *frame;
  out.is_foreground = desktop.foreground() == w;
  const auto facts = desktop.facts(w);
  const bool tool = facts && (facts->ex_style & platform::win::kWsExToolWindow);
  out.kind = tool || is_console_window(w) ? WindowKind::ToolOrConsole : WindowKind::Ordinary;
  return out;
}

bool is_window_above(WindowId upper, WindowId lower) {
  auto& desktop = platform::desktop();
  WindowId at = lower;
  for (int step = 0; step < kMaxZOrderSteps; ++step) {
    const auto above = desktop.window_above(at);
    if (!above || *above == 0)
      return false;
    if (*above == upper)
      return true;
    at = *above;
  }
  return false;
}

std::string window_class_name(WindowId w, size_t buffer_units) {
  const auto facts = platform::desktop().facts(w);
  if (!facts || buffer_units == 0)
    return {};
  return cut_to_utf16_units(facts->cls, buffer_units - 1);
}

bool is_console_window(WindowId w) {
  const std::string cls = window_class_name(w, kConsoleClassBuffer);
  return cls == "ConsoleWindowClass" || cls == "PseudoConsoleWindow";
}

bool is_conhost_window(WindowId w) {
  return window_class_name(w, kConsoleClassBuffer) == "ConsoleWindowClass";
}

void set_window_pos_logged(WindowId w, const Rect& wanted) {
  const auto outer = window_rect(w);
  const auto frame = window_frame_rect(w);
  if (!outer || !frame)
    return;
  const int64_t left = int64_t{frame->left} - outer->left;
  const int64_t top = int64_t{frame->top} - outer->top;
  const int64_t right = int64_t{outer->right} - frame->right;
  const int64_t bottom = int64_t{outer->bottom} - frame->bottom;
  const int64_t x = wanted.left - left;
  const int64_t y = wanted.top - top;
  const int64_t width = left + wanted.width() + right;
  const int64_t height = top + wanted.height() + bottom;
  const Rect asked{saturate(x), saturate(y), saturate(x + width), saturate(y + height)};
  auto& desktop = platform::desktop();
  if (auto done = desktop.set_pos(w, platform::win::kHwndTop, asked, kPlaceFlags); !done) {
    KLOG_DEBUG(kWindowsTarget,
               fmt::format("SetWindowPos(0x{:x}) failed: {}", w, done.error().text));
  }
  if (log::enabled(log::Level::Debug, kGeometryTarget)) {
    KLOG_DEBUG(kGeometryTarget,
               fmt::format("SetWindowPos {:#x}: asked visible {}x{} at {},{} (outer {}x{}, borders "
                           "{},{},{},{}); answered visible {} outer {} dpi {}",
                           w, wanted.width(), wanted.height(), wanted.left, wanted.top, width,
                           height, left, top, right, bottom, describe_rect(window_frame_rect(w)),
                           describe_rect(window_rect(w)), desktop.window_dpi(w)));
  }
}

std::string describe_rect(const std::optional<Rect>& r) {
  if (!r)
    return "none";
  return fmt::format("{}x{} at {},{}", r->width(), r->height(), r->left, r->top);
}

}  // namespace kestrovan::platform
