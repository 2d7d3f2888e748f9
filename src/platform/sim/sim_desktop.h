// The desktop family on the simulated machine (desktop/monitors.json, desktop/windows.json).
// Fault points: desktop.enum (EnumWindows fails after "keep" windows), desktop.zorder (the window
// above cannot be read), desktop.frame_bounds (the window manager cannot say), and
// desktop.vanish_after (past its "after" count the matching window is gone for every query).
#pragma once

#include <filesystem>
#include <memory>

#include "platform/desktop.h"
#include "platform/sim/desktop_store.h"
#include "platform/sim/state_file.h"

namespace kestrovan::platform::sim {

class SimDesktop : public Desktop {
 public:
  explicit SimDesktop(std::filesystem::path root);

  std::vector<MonitorId> monitor_handles() override;
  std::optional<Monitor> monitor_info(MonitorId id) override;
  std::optional<MonitorId> monitor_of(WindowId w) override;
  Rect virtual_screen() override;
  WindowListing top_level_windows() override;
  bool is_window(WindowId w) override;
  std::optional<WindowFacts> facts(WindowId w) override;
  std::optional<Rect> frame_bounds(WindowId w) override;
  std::optional<Rect> window_rect(WindowId w) override;
  Outcome<WindowId> window_above(WindowId w) override;
  WindowId root_of(WindowId w) override;
  WindowId foreground() override;
  bool set_foreground(WindowId w) override;
  void redraw(WindowId w) override;
  Outcome<CursorInfo> cursor() override;
  Outcome<CursorBitmaps> cursor_bitmaps(CursorHandle shape) override;
  std::optional<uint32_t> notification_state() override;

  DesktopStore& store() { return store_; }

 private:
  // The window as a query sees it: none when it is gone (or a vanish fault says so).
  const SimWindow* lookup(const DesktopState& state, WindowId w);
  bool elevated(uint32_t pid);

  DesktopStore store_;
  CachedJsonFile machine_;
};

}  // namespace kestrovan::platform::sim
