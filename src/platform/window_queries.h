// Stateless window and monitor queries over the desktop family, shared by capture, input, window
// control and app launching. Every operation answers from the desktop's state at the moment of the
// call; a failing query answers none, false, unknown or gone, and the system error is dropped
// without a log line (only set_window_pos_logged logs). Every rectangle is in physical screen
// pixels. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/rect.h"

namespace kestrovan::platform {

// The window manager's extended frame bounds (the visible frame, without the invisible resize
// borders); when the window manager cannot say, the outer window rectangle; none when both fail.
std::optional<Rect> window_frame_rect(WindowId w);
// The outer window rectangle (GetWindowRect); none when it cannot be read.
std::optional<Rect> window_rect(WindowId w);

// The monitor nearest to a window, as MONITORINFO gives it.
struct MonitorInfo {
  Rect monitor;
  Rect work;  // without the taskbar and docked bars
  MonitorId handle = 0;
  bool operator==(const MonitorInfo&) const = default;
};
std::optional<MonitorInfo> window_monitor_info(WindowId w);

// A monitor with its scale: 100 stands for 96 DPI, 150 for 144 DPI.
struct MonitorRecord {
  MonitorId handle = 0;
  Rect work;
  Rect monitor;
  uint32_t scale_percent = 100;
  bool operator==(const MonitorRecord&) const = default;
};
// The monitor's information; the scale is its effective DPI x 100 / 96 rounded down, 100 when
// the DPI is 0 or cannot be read. None when the information cannot be read.
std::optional<MonitorRecord> monitor_info_with_scale(MonitorId monitor);
// The records of the monitors, in the same order, leaving out those that cannot be read.
std::vector<MonitorRecord> collect_monitor_infos(std::span<const MonitorId> monitors);
// Every monitor of the virtual screen, in the system's order.
std::vector<MonitorRecord> all_monitor_infos();
// The bounding rectangle of every monitor; none when it is less than 1 px wide or high.
std::optional<Rect> virtual_screen_rect();

// The id of the process that owns the window; 0 when there is none.
uint32_t window_process_id(WindowId w);
bool window_has_process(WindowId w);

enum class WindowState : uint8_t { Shown, Minimized, Gone };

struct WindowVisibility {
  int32_t width = 0;  // of the frame rectangle
  int32_t height = 0;
  bool framed = false;                    // WS_CAPTION (both bits) or WS_THICKFRAME
  bool see_through = false;               // layered with constant alpha 0, or WS_EX_TRANSPARENT
  WindowState state = WindowState::Gone;  // when gone, the other members mean nothing
  bool operator==(const WindowVisibility&) const = default;
};
WindowVisibility window_visibility(WindowId w);
// 0 is best: a framed window of at least 100 x 50 (or a minimised one that is not see-through)
// 0, an unframed one 1, a small or see-through one 2; none for a gone window.
std::optional<uint8_t> showing_rank(const WindowVisibility& v);
// The first candidate of the lowest rank (gone windows passed over); none when none ranks.
std::optional<WindowId> classify_windows_visibility(std::span<const WindowId> candidates);

enum class WindowKind : uint8_t { Ordinary, ToolOrConsole, Gone };

// A window's frame, whether it is in front, and its kind (tool windows and consoles apart).
struct WindowOverview {
  Rect frame;
  bool is_foreground = false;
  WindowKind kind = WindowKind::Gone;
  bool operator==(const WindowOverview&) const = default;
};
// Gone when the handle is not a window or has no frame rectangle.
WindowOverview window_facts(WindowId w);

// Whether `upper` lies above `lower` in the z-order, walking up from `lower` at most 4096 steps;
// false when a step finds no window or fails.
bool is_window_above(WindowId upper, WindowId lower);

// The class name as GetClassNameW reads it into a buffer of `buffer_units` UTF-16 units (at most
// one unit less than that, an unpaired half of a pair becoming U+FFFD); empty when it cannot be
// read.
std::string window_class_name(WindowId w, size_t buffer_units = 128);
// The class name (read into 64 units) is exactly "ConsoleWindowClass" or "PseudoConsoleWindow".
bool is_console_window(WindowId w);
// The class name is exactly "ConsoleWindowClass": a classic console window (conhost).
bool is_conhost_window(WindowId w);

// Places the window so that its visible frame covers `wanted`: the outer rectangle asked for is
// `wanted` widened by the invisible borders (the outer rectangle less the frame), without
// z-order, activation or owner z-order changes (0x214). Nothing happens when either rectangle is
// unavailable. A failure is logged at debug on kestrovan_streamer::platform::windows and not
// returned; with debug on for kestrovan_streamer::geometry_trace, the result is read back and
// logged there.
void set_window_pos_logged(WindowId w, const Rect& wanted);

// "{width}x{height} at {left},{top}", or "none".
std::string describe_rect(const std::optional<Rect>& r);

}  // namespace kestrovan::platform
