// The desktop family on the simulated machine (desktop/monitors.json, desktop/windows.json).
// Fault points: desktop.enum (EnumWindows fails after "keep" windows), desktop.zorder (the window
// above cannot be read), desktop.frame_bounds (the window manager cannot say), desktop.dpi (a
// monitor's DPI cannot be read), desktop.set_pos (SetWindowPos fails with "error", or blocks
// "hang_ms" first) and desktop.vanish_after (past its "after" count the matching window is gone
// for every query).
//
// The foreground lock (machine.json "foreground_lock") says whom SetForegroundWindow obeys while
// another window is in front: "open" everyone; "needs_attach" a thread attached to the front
// window's thread (AttachThreadInput), or a process whose key was the last input; "needs_key"
// only a process whose key was the last input; "refuse" no one. Always refused: a front window
// of class "Shell_SystemDialog", an elevated front process against a caller that is not, a
// hidden, disabled or gone target, and every call while another desktop than Default is the
// input desktop (session.json "input_desktop"). While the secure desktop (Winlogon) has the
// input, a process that is not LocalSystem sees no foreground window.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <unordered_map>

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
  Outcome<WindowId> top_window() override;
  Outcome<WindowId> window_below(WindowId w) override;
  WindowId root_of(WindowId w) override;
  std::vector<WindowId> children(WindowId w) override;
  WindowId last_active_popup(WindowId w) override;
  uint32_t window_dpi(WindowId w) override;
  std::optional<uint32_t> monitor_dpi(MonitorId id) override;
  bool show(WindowId w, int32_t command) override;
  Outcome<void> set_pos(WindowId w,
                        WindowId insert_after,
                        const Rect& outer,
                        uint32_t flags) override;
  // WM_CLOSE plays the window's "on_close": "exit" ends its process (SIGTERM to a real one whose
  // start time is the window's), "hide" hides it, "ignore" does nothing. Other messages are
  // accepted and dropped.
  Outcome<void> post(WindowId w, uint32_t message, uint64_t wparam, int64_t lparam) override;
  std::optional<WindowPlacement> placement(WindowId w) override;
  Outcome<void> set_placement(WindowId w, const WindowPlacement& placement) override;
  WindowId foreground() override;
  bool set_foreground(WindowId w) override;
  bool bring_to_top(WindowId w) override;
  bool allow_set_foreground(int64_t pid) override;
  uint32_t current_thread() override;
  bool attach_input(uint32_t to_thread, bool attach) override;
  std::optional<std::chrono::milliseconds> last_input_age() override;
  std::optional<std::chrono::milliseconds> foreground_lock_timeout() override;
  void redraw(WindowId w) override;
  Outcome<CursorInfo> cursor() override;
  Outcome<CursorBitmaps> cursor_bitmaps(CursorHandle shape) override;
  std::optional<uint32_t> notification_state() override;

  DesktopStore& store() { return store_; }

 private:
  // The window as a query sees it: none when it is gone (or a vanish fault says so).
  const SimWindow* lookup(const DesktopState& state, WindowId w);
  bool elevated(uint32_t pid);
  // Whether the foreground lock lets this caller take the front from `front`.
  bool lock_lets_through(const SimWindow& front);

  DesktopStore store_;
  CachedJsonFile machine_;
  CachedJsonFile input_counters_;
  CachedJsonFile session_;
  std::mutex mutex_;
  // AttachThreadInput: calling thread -> the thread its input is attached to.
  std::unordered_map<uint32_t, uint32_t> attached_;  // guarded by mutex_
};

// Whether another desktop than Default is the input desktop (session.json "input_desktop"): then
// no injected input is inserted and no program takes the foreground.
bool input_desktop_elsewhere(CachedJsonFile& session);

}  // namespace kestrovan::platform::sim
