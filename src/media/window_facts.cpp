#include "media/window_facts.h"

#include "platform/services.h"
#include "platform/window_queries.h"

namespace kestrovan::media {
namespace {

// How far inside its monitor's edge a window may stop and still cover the monitor.
constexpr int64_t kCoverSlack = 2;

}  // namespace

std::optional<WindowMonitorFacts> window_monitor_facts(WindowId w) {
  auto& desktop = platform::desktop();
  const auto frame = platform::window_frame_rect(w);
  const auto facts = desktop.facts(w);
  const auto monitor_id = desktop.monitor_of(w);
  if (!frame || !facts || !monitor_id)
    return std::nullopt;
  const auto monitor = desktop.monitor_info(*monitor_id);
  if (!monitor)
    return std::nullopt;
  WindowMonitorFacts f;
  f.window = *frame;
  f.monitor = monitor->rect;
  f.has_caption = (facts->style & platform::win::kWsCaption) == platform::win::kWsCaption;
  f.sizing_border = (facts->style & platform::win::kWsThickFrame) != 0;
  f.topmost = (facts->ex_style & platform::win::kWsExTopmost) != 0;
  f.maximized = facts->placement == platform::Placement::Maximized;
  if (desktop.foreground() == w) {
    const auto state = desktop.notification_state();
    f.exclusive_full_screen = state == platform::win::kQunsRunningD3dFullScreen;
  }
  return f;
}

bool window_fills_monitor(WindowId w, uint32_t pid, const Rect& area) {
  const auto facts = platform::desktop().facts(w);
  if (!facts || facts->pid == pid || facts->owner != 0)
    return false;
  const auto f = window_monitor_facts(w);
  if (!f)
    return false;
  if (f->exclusive_full_screen)
    return true;
  if (!(f->maximized && f->sizing_border) && !f->monitor.empty() &&
      f->window.left <= f->monitor.left + kCoverSlack &&
      f->window.top <= f->monitor.top + kCoverSlack &&
      f->window.right >= f->monitor.right - kCoverSlack &&
      f->window.bottom >= f->monitor.bottom - kCoverSlack &&
      (!f->has_caption || (f->topmost && !f->sizing_border)))
    return true;
  return f->window.width() > area.width() || f->window.height() > area.height();
}

}  // namespace kestrovan::media
