// The desktop family: the monitors, the top-level windows with their z-order and facts, the
// foreground window and the mouse pointer of the interactive desktop. Thread-safe. Every answer
// is the state at the moment of the call; a window id may name a window that is gone by the next
// call, which then answers none, false or 0, never an error the caller must branch on.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/outcome.h"
#include "platform/rect.h"

namespace kestrovan::platform {

// Window and monitor handles, written "0x" + lower-case hex in logs; 0 is none.
using WindowId = uint64_t;
using MonitorId = uint64_t;
using CursorHandle = uint64_t;

// A window's handle as the logs write it.
std::string window_hex(WindowId window);

namespace win {
// Window styles and extended styles the program reads.
inline constexpr uint32_t kWsCaption = 0x00C00000;  // WS_BORDER | WS_DLGFRAME
inline constexpr uint32_t kWsThickFrame = 0x00040000;
inline constexpr uint32_t kWsMaximize = 0x01000000;
inline constexpr uint32_t kWsMinimize = 0x20000000;
inline constexpr uint32_t kWsVisible = 0x10000000;
inline constexpr uint32_t kWsDisabled = 0x08000000;
inline constexpr uint32_t kWsExTopmost = 0x00000008;
inline constexpr uint32_t kWsExTransparent = 0x00000020;
inline constexpr uint32_t kWsExToolWindow = 0x00000080;
inline constexpr uint32_t kWsExLayered = 0x00080000;
inline constexpr uint32_t kLwaAlpha = 0x2;
// SHQueryUserNotificationState: a Direct3D program runs in exclusive full-screen mode.
inline constexpr uint32_t kQunsRunningD3dFullScreen = 3;
inline constexpr int32_t kInvalidWindowHandle = 1400;
inline constexpr int32_t kInvalidCursorHandle = 1402;
// DWMWA_CLOAKED values: cloaked by its program, by the shell (another virtual desktop), inherited.
inline constexpr uint32_t kCloakedApp = 1;
inline constexpr uint32_t kCloakedShell = 2;
inline constexpr uint32_t kCloakedInherited = 4;
// ShowWindow commands.
inline constexpr uint32_t kWmClose = 0x0010;
inline constexpr uint32_t kWmCommand = 0x0111;
inline constexpr int32_t kSwHide = 0;
inline constexpr int32_t kSwShowNormal = 1;
inline constexpr int32_t kSwShowMinimized = 2;
inline constexpr int32_t kSwMaximize = 3;
inline constexpr int32_t kSwShowNoActivate = 4;
inline constexpr int32_t kSwShow = 5;
inline constexpr int32_t kSwMinimize = 6;
inline constexpr int32_t kSwShowMinNoActive = 7;
inline constexpr int32_t kSwShowNa = 8;
inline constexpr int32_t kSwRestore = 9;
// SetWindowPos flags and insert-after values.
inline constexpr uint32_t kSwpNoSize = 0x0001;
inline constexpr uint32_t kSwpNoMove = 0x0002;
inline constexpr uint32_t kSwpNoZOrder = 0x0004;
inline constexpr uint32_t kSwpNoActivate = 0x0010;
inline constexpr uint32_t kSwpShowWindow = 0x0040;
inline constexpr uint32_t kSwpHideWindow = 0x0080;
inline constexpr uint32_t kSwpNoOwnerZOrder = 0x0200;
// The move is queued for the window's thread; the caller never waits for a hung app.
inline constexpr uint32_t kSwpAsyncWindowPos = 0x4000;
inline constexpr WindowId kHwndTop = 0;
inline constexpr WindowId kHwndBottom = 1;
inline constexpr WindowId kHwndTopmost = ~WindowId{0};        // (HWND)-1
inline constexpr WindowId kHwndNoTopmost = ~WindowId{0} - 1;  // (HWND)-2
}  // namespace win

struct Monitor {
  MonitorId id = 0;
  Rect rect;  // the whole monitor
  Rect work;  // without the taskbar
  bool primary = false;
  uint32_t dpi = 96;
  uint8_t rotation = 0;  // quarter turns clockwise, 0..3
  uint32_t adapter = 0;  // the display adapter and its output that show the monitor
  uint32_t output = 0;
  bool operator==(const Monitor&) const = default;
};

enum class Placement : uint8_t { Normal, Minimized, Maximized };

struct LayeredAttributes {
  uint32_t flags = 0;  // LWA_ALPHA when the constant alpha applies
  uint8_t alpha = 255;
  bool operator==(const LayeredAttributes&) const = default;
};

struct WindowFacts {
  uint32_t pid = 0;
  uint64_t process_start = 0;  // with `pid`, the owning process's ProcessRef; 0 when unknown
  uint32_t thread = 0;
  std::string cls;
  std::string title;
  uint32_t style = 0;     // with WS_VISIBLE, WS_MINIMIZE and WS_MAXIMIZE as the state says
  uint32_t ex_style = 0;  // with WS_EX_TOPMOST and WS_EX_LAYERED as the state says
  WindowId owner = 0;
  WindowId parent = 0;
  Rect outer;  // GetWindowRect: the frame and its invisible borders
  Rect frame;  // the visible frame (the window manager's extended frame bounds)
  Placement placement = Placement::Normal;
  bool visible = false;
  bool enabled = true;
  uint32_t cloaked = 0;  // DWMWA_CLOAKED: 0 when shown
  std::optional<LayeredAttributes> layered;
  bool topmost = false;
  bool excluded_from_capture = false;  // display affinity
};

// EnumWindows: the windows listed before a failure, and the failure.
struct WindowListing {
  std::vector<WindowId> windows;  // top of the z-order first
  std::optional<SysError> error;
};

// GetWindowPlacement: how the window is shown and where it is restored to.
struct WindowPlacement {
  Placement placement = Placement::Normal;
  Rect normal;  // the outer rectangle of the restored window
  bool operator==(const WindowPlacement&) const = default;
};

struct CursorInfo {
  int32_t x = 0;
  int32_t y = 0;
  bool showing = false;
  CursorHandle shape = 0;
};

// A bitmap of a cursor. A mask is 1 bit a pixel, most significant bit first, rows top to bottom
// padded to 16 bits (((width + 15) / 16) x 2 bytes); a monochrome cursor's mask is twice as high
// as the pointer (the AND mask above the XOR mask). A colour bitmap is BGRA, top-down, rows of
// width x 4 bytes. `bits` may hold fewer bytes than the size says (a short read).
struct CursorBitmap {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> bits;
};

struct CursorBitmaps {
  uint32_t hotspot_x = 0;
  uint32_t hotspot_y = 0;
  std::optional<CursorBitmap> mask;
  std::optional<CursorBitmap> colour;
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  // EnumDisplayMonitors: every monitor's handle, in the system's order.
  virtual std::vector<MonitorId> monitor_handles() = 0;
  // GetMonitorInfo; none when it cannot be read.
  virtual std::optional<Monitor> monitor_info(MonitorId id) = 0;
  // The monitor nearest to the window (for a minimised window, nearest to where it is restored).
  virtual std::optional<MonitorId> monitor_of(WindowId w) = 0;
  // The bounding rectangle of every monitor.
  virtual Rect virtual_screen() = 0;

  // The top-level windows, top of the z-order first (hidden ones too).
  virtual WindowListing top_level_windows() = 0;
  virtual bool is_window(WindowId w) = 0;
  virtual std::optional<WindowFacts> facts(WindowId w) = 0;
  // The window manager's extended frame bounds; none when it cannot say.
  virtual std::optional<Rect> frame_bounds(WindowId w) = 0;
  // The outer window rectangle; none for a gone window.
  virtual std::optional<Rect> window_rect(WindowId w) = 0;
  // The top-level window just above `w` in the z-order; 0 when `w` is the top one.
  virtual Outcome<WindowId> window_above(WindowId w) = 0;
  // GetTopWindow: the top-level window at the top of the z-order; 0 when there is none.
  virtual Outcome<WindowId> top_window() = 0;
  // GetWindow(GW_HWNDNEXT): the top-level window just below `w`; 0 when `w` is the bottom one.
  virtual Outcome<WindowId> window_below(WindowId w) = 0;
  // The top-level window that holds `w` (GA_ROOT); 0 when `w` is gone.
  virtual WindowId root_of(WindowId w) = 0;
  // EnumChildWindows: every descendant of `w`, depth first, each level top of the z-order first.
  virtual std::vector<WindowId> children(WindowId w) = 0;
  // GetLastActivePopup: the owned window of `w` that was active last, `w` itself when it has
  // none; 0 when `w` is gone.
  virtual WindowId last_active_popup(WindowId w) = 0;
  // GetDpiForWindow; 0 when it cannot be read.
  virtual uint32_t window_dpi(WindowId w) = 0;
  // GetDpiForMonitor (effective DPI, horizontal); none when it cannot be read.
  virtual std::optional<uint32_t> monitor_dpi(MonitorId id) = 0;

  // ShowWindow with a win::kSw* command; whether the window was visible before.
  virtual bool show(WindowId w, int32_t command) = 0;
  // SetWindowPos: `outer` is the outer rectangle asked for (its position is left out with
  // SWP_NOMOVE, its size with SWP_NOSIZE), `insert_after` a window or a win::kHwnd* value that
  // counts without SWP_NOZORDER. The window keeps its minimum size and, when it cannot be
  // resized, its size. 1400 for a gone window.
  virtual Outcome<void> set_pos(WindowId w,
                                WindowId insert_after,
                                const Rect& outer,
                                uint32_t flags) = 0;
  // PostMessage to the window's thread; 1400 for a gone window.
  virtual Outcome<void> post(WindowId w, uint32_t message, uint64_t wparam, int64_t lparam) = 0;
  // GetWindowPlacement; none for a gone window.
  virtual std::optional<WindowPlacement> placement(WindowId w) = 0;
  // SetWindowPlacement: shows the window as `placement` says and keeps `normal` (an outer
  // rectangle) as where it is restored; maximised it takes its monitor's work rect. 1400 for a
  // gone window.
  virtual Outcome<void> set_placement(WindowId w, const WindowPlacement& placement) = 0;

  // The foreground window; 0 when there is none.
  virtual WindowId foreground() = 0;
  // SetForegroundWindow under the machine's foreground rules; true when `w` is now in front.
  virtual bool set_foreground(WindowId w) = 0;
  // BringWindowToTop: raises the window to the top of its band in the z-order (not to the
  // foreground); false for a gone window.
  virtual bool bring_to_top(WindowId w) = 0;
  // AllowSetForegroundWindow: lets process `pid` (-1 any process) take the foreground; false
  // when the calling process may not hand the right on.
  virtual bool allow_set_foreground(int64_t pid) = 0;
  // GetCurrentThreadId: the calling thread's id, as window facts name threads.
  virtual uint32_t current_thread() = 0;
  // AttachThreadInput of the calling thread to `to_thread` (`attach` true) or back (false);
  // false when `to_thread` is 0, the calling thread itself or no thread with windows.
  virtual bool attach_input(uint32_t to_thread, bool attach) = 0;
  // GetLastInputInfo against the tick count: how long ago the last input event was; none when
  // it cannot be read.
  virtual std::optional<std::chrono::milliseconds> last_input_age() = 0;
  // SPI_GETFOREGROUNDLOCKTIMEOUT; none when it cannot be read.
  virtual std::optional<std::chrono::milliseconds> foreground_lock_timeout() = 0;
  // Asks the window to paint itself again.
  virtual void redraw(WindowId w) = 0;

  // GetCursorInfo. A failure with code 0 is a failure the system gave no code for.
  virtual Outcome<CursorInfo> cursor() = 0;
  // GetIconInfo and the bitmaps it names.
  virtual Outcome<CursorBitmaps> cursor_bitmaps(CursorHandle shape) = 0;
  // SHQueryUserNotificationState; none when the query fails.
  virtual std::optional<uint32_t> notification_state() = 0;

  // The information of every monitor that can be read, in the system's order.
  std::vector<Monitor> monitors() {
    std::vector<Monitor> out;
    for (MonitorId id : monitor_handles()) {
      if (auto m = monitor_info(id))
        out.push_back(*m);
    }
    return out;
  }
};

}  // namespace kestrovan::platform
