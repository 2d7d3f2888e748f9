// A window's placement facts and the test whether another program's window fills its monitor
// (a full-screen program, or a window larger than the app's area), for the app-window test, the
// input side and window control.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/desktop.h"
#include "platform/rect.h"

namespace kestrovan::media {

using platform::Rect;
using platform::WindowId;

struct WindowMonitorFacts {
  Rect window;                 // the frame rectangle (window_frame_rect)
  Rect monitor;                // the nearest monitor's whole rectangle (not its work area)
  bool has_caption = false;    // WS_CAPTION, both of its bits
  bool sizing_border = false;  // WS_THICKFRAME
  bool topmost = false;        // WS_EX_TOPMOST
  bool maximized = false;
  // The window is in front and a Direct3D program runs in exclusive full-screen mode.
  bool exclusive_full_screen = false;
};

// None when the frame rectangle or the monitor cannot be read.
std::optional<WindowMonitorFacts> window_monitor_facts(WindowId w);

// Whether `w`, a window of another process than `pid` without an owner, fills its monitor: in
// exclusive full screen; or reaching to within 2 px of every edge of its monitor while not a
// maximised window with a sizing border (a captioned one only when topmost without a sizing
// border); or else wider or taller than `area`. False when its facts cannot be read.
bool window_fills_monitor(WindowId w, uint32_t pid, const Rect& area);

}  // namespace kestrovan::media
