#include "platform/sim/desktop_state.h"

#include <algorithm>
#include <limits>

namespace kestrovan::platform::sim {
namespace {

using nlohmann::json;

SimWindow shell_window(WindowId id, const char* cls, const char* title, bool topmost) {
  SimWindow w;
  w.id = id;
  w.pid = kShellPid;
  w.thread = kShellPid;
  w.cls = cls;
  w.title = title;
  w.style = 0x96000000;  // WS_POPUP | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN
  w.ex_style = 0x80;     // WS_EX_TOOLWINDOW
  w.border = {0, 0, 0, 0};
  w.topmost = topmost;
  w.content.reset();
  w.behaviour = {{"on_close", "ignore"}, {"resizable", false}};
  return w;
}

}  // namespace

Rect SimWindow::outer() const {
  if (placement == Placement::Minimized)
    return kMinimizedRect;
  return {frame.left - border.left, frame.top - border.top, frame.right + border.right,
          frame.bottom + border.bottom};
}

bool SimWindow::drawn() const {
  return visible && placement != Placement::Minimized && cloaked() == 0 && alpha != uint8_t{0};
}

uint32_t SimWindow::cloaked() const {
  if (cloak != 0)
    return cloak;
  return elsewhere ? win::kCloakedShell : 0;
}

WindowFacts SimWindow::facts() const {
  WindowFacts f;
  f.pid = pid;
  f.process_start = start;
  f.thread = thread;
  f.cls = cls;
  f.title = title;
  f.style = style & ~(win::kWsVisible | win::kWsMinimize | win::kWsMaximize | win::kWsDisabled);
  if (visible)
    f.style |= win::kWsVisible;
  if (placement == Placement::Minimized)
    f.style |= win::kWsMinimize;
  if (placement == Placement::Maximized)
    f.style |= win::kWsMaximize;
  if (!enabled)
    f.style |= win::kWsDisabled;
  f.ex_style = ex_style & ~(win::kWsExTopmost | win::kWsExLayered);
  if (topmost)
    f.ex_style |= win::kWsExTopmost;
  if (alpha) {
    f.ex_style |= win::kWsExLayered;
    f.layered = LayeredAttributes{win::kLwaAlpha, *alpha};
  }
  f.owner = owner;
  f.parent = parent;
  f.outer = outer();
  f.frame = placement == Placement::Minimized ? kMinimizedRect : frame;
  f.placement = placement;
  f.visible = visible;
  f.enabled = enabled;
  f.cloaked = cloaked();
  f.topmost = topmost;
  f.excluded_from_capture = exclude_capture;
  return f;
}

SimWindow* DesktopState::find(WindowId id) {
  for (auto& w : windows) {
    if (w.id == id)
      return &w;
  }
  return nullptr;
}

const SimWindow* DesktopState::find(WindowId id) const {
  return const_cast<DesktopState*>(this)->find(id);
}

void DesktopState::raise(WindowId id) {
  auto it =
      std::find_if(windows.begin(), windows.end(), [&](const SimWindow& w) { return w.id == id; });
  if (it == windows.end())
    return;
  SimWindow w = std::move(*it);
  windows.erase(it);
  // Top of its band: above every other window of the same band, below every topmost one.
  auto pos = windows.begin();
  if (!w.topmost) {
    while (pos != windows.end() && pos->topmost && pos->parent == 0)
      ++pos;
  }
  windows.insert(pos, std::move(w));
}

bool DesktopState::at_top_of_band(WindowId id) const {
  const SimWindow* target = find(id);
  if (!target)
    return true;
  for (const auto& w : windows) {
    if (w.id == id)
      return true;
    // Only topmost top-level windows may lie above the top of a window's band.
    if (target->topmost || !w.topmost || w.parent != 0)
      return false;
  }
  return true;
}

const SimWindow* DesktopState::window_at(int32_t x, int32_t y) const {
  for (const auto& w : windows) {
    if (w.parent == 0 && w.drawn() && w.frame.contains(x, y))
      return &w;
  }
  return nullptr;
}

bool DesktopState::on_current_desktop(const SimWindow& w) const {
  return !w.desktop || *w.desktop == current_desktop;
}

void DesktopState::apply_virtual_desktops() {
  for (auto& w : windows)
    w.elsewhere = !on_current_desktop(w);
}

void DesktopState::settle_derived() {
  for (const auto& w : windows)
    next_handle = std::max<WindowId>(next_handle, (w.id + 2) & ~WindowId{1});
  apply_virtual_desktops();
}

Rect MonitorLayout::virtual_screen() const {
  if (monitors.empty())
    return {};
  Rect r = monitors.front().monitor.rect;
  for (const auto& m : monitors) {
    r.left = std::min(r.left, m.monitor.rect.left);
    r.top = std::min(r.top, m.monitor.rect.top);
    r.right = std::max(r.right, m.monitor.rect.right);
    r.bottom = std::max(r.bottom, m.monitor.rect.bottom);
  }
  return r;
}

const SimMonitor* MonitorLayout::primary() const {
  for (const auto& m : monitors) {
    if (m.monitor.primary)
      return &m;
  }
  return monitors.empty() ? nullptr : &monitors.front();
}

const SimMonitor* MonitorLayout::nearest(const Rect& r) const {
  const SimMonitor* best = nullptr;
  int64_t best_area = 0;
  for (const auto& m : monitors) {
    const Rect& mr = m.monitor.rect;
    const int64_t w = std::min<int64_t>(r.right, mr.right) - std::max<int64_t>(r.left, mr.left);
    const int64_t h = std::min<int64_t>(r.bottom, mr.bottom) - std::max<int64_t>(r.top, mr.top);
    if (w > 0 && h > 0 && w * h > best_area)
      best = &m, best_area = w * h;
  }
  if (best)
    return best;
  // No overlap: the monitor whose edge lies closest to the rectangle.
  int64_t best_distance = std::numeric_limits<int64_t>::max();
  for (const auto& m : monitors) {
    const Rect& mr = m.monitor.rect;
    const int64_t dx =
        std::max<int64_t>({0, int64_t{mr.left} - r.right, int64_t{r.left} - mr.right});
    const int64_t dy =
        std::max<int64_t>({0, int64_t{mr.top} - r.bottom, int64_t{r.top} - mr.bottom});
    const int64_t d = dx * dx + dy * dy;
    if (d < best_distance)
      best = &m, best_distance = d;
  }
  return best;
}

MonitorLayout default_monitor_layout() {
  return *monitor_layout_from_specs(json::array({{{"rect", {0, 0, 1920, 1080}}}}));
}

DesktopState default_desktop(const MonitorLayout& monitors) {
  DesktopState state;
  state.windows.push_back(shell_window(kFirstWindowHandle + 2, "Shell_TrayWnd", "", true));
  state.windows.push_back(shell_window(kFirstWindowHandle, "Progman", "Program Manager", false));
  state.next_handle = kFirstWindowHandle + 4;
  fit_shell_windows(state, monitors);
  return state;
}

void fit_shell_windows(DesktopState& state, const MonitorLayout& monitors) {
  const SimMonitor* primary = monitors.primary();
  for (auto& w : state.windows) {
    if (w.pid != kShellPid)
      continue;
    if (w.cls == "Progman")
      w.frame = monitors.virtual_screen();
    else if (w.cls == "Shell_TrayWnd" && primary)
      w.frame = {primary->monitor.rect.left, primary->monitor.rect.bottom - kTaskbarHeight,
                 primary->monitor.rect.right, primary->monitor.rect.bottom};
    w.normal = w.frame;
  }
}

}  // namespace kestrovan::platform::sim
