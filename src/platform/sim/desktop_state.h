// The simulated desktop as its files hold it:
//   desktop/monitors.json  adapters and monitors (rect, work rect, primary, scale, rotation)
//   desktop/windows.json   windows in z-order (top first), foreground, cursor, virtual desktops,
//                          next handle (what injected input leaves: input_record.h)
// A window, as windows.json holds it (every member but "id" has a default):
//   {"id":"0x10012","pid":4711,"start":133512345678901234,"class":"Notepad","title":"a.txt",
//    "style":"0x14cf0000","ex_style":"0x100","owner":null,"parent":null,"frame":[100,100,900,700],
//    "border":[7,0,7,7],"placement":"normal","normal":[100,100,900,700],"visible":true,
//    "enabled":true,"cloak":0,"alpha":null,"exclude_capture":false,"topmost":false,
//    "content":{"kind":"pattern","fps":30},"cursor":"arrow","opened_ms":5000,"repaints":0,
//    "desktop":"{4D2E6C1A-5B3F-4A70-9E81-2C3D4E5F6071}",
//    "behaviour":{"on_close":"exit","min":[200,100],"resizable":true,"hang_ms":0}}
// `frame` is the visible frame; the outer rectangle adds `border`. Maximised, the frame is the
// monitor's work rect; minimised, frame and outer rectangle are at (-32000, -32000), 160 x 28,
// and `normal` keeps where the window is restored. A window whose `start` is not 0 belongs to
// that incarnation of its (real) process and is gone once the process is. A window on another
// virtual desktop than the current one is cloaked by the shell (cloak 2); one without "desktop"
// (the shell's own) shows on every desktop.
//
// The virtual desktops, in Explorer's order:
//   "virtual_desktops":{"ids":["{4D2E...}","{...}"],"current":"{4D2E...}"}
// Files of earlier builds may still carry "received", "next_input" and "last_input"; they are
// read past.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/desktop.h"
#include "platform/guid.h"
#include "platform/outcome.h"
#include "platform/rect.h"

namespace kestrovan::platform::sim {

// The phantom explorer.exe that owns the shell's windows.
inline constexpr uint32_t kShellPid = 0x40000000;
// Phantom processes stand for programs with no Linux process; their ids lie above any pid.
inline constexpr uint32_t kFirstPhantomPid = 0x40000000;
inline constexpr WindowId kFirstWindowHandle = 0x10010;
inline constexpr MonitorId kFirstMonitorHandle = 0x20001;
inline constexpr CursorHandle kFirstAddedCursor = 0x30001;
inline constexpr int32_t kTaskbarHeight = 48;
// QUNS_ACCEPTS_NOTIFICATIONS: nothing special is running.
inline constexpr uint32_t kDefaultNotificationState = 5;
// The virtual desktop of a fresh machine.
inline constexpr Guid kFirstVirtualDesktop{{0x1a, 0x6c, 0x2e, 0x4d, 0x3f, 0x5b, 0x70, 0x4a, 0x9e,
                                            0x81, 0x2c, 0x3d, 0x4e, 0x5f, 0x60, 0x71}};
// Where Windows parks a minimised window, and its size there.
inline constexpr Rect kMinimizedRect{-32000, -32000, -32000 + 160, -32000 + 28};

// What a window paints in its visible frame. None (no content) paints nothing: what lies
// below shows through, as the shell's wallpaper windows do.
enum class ContentKind : uint8_t { Pattern, Still, Solid, Image, Blank };

struct SimContent {
  ContentKind kind = ContentKind::Pattern;
  double fps = 30;            // pattern: content frames a second
  uint32_t rgb = 0;           // solid: 0xRRGGBB
  std::string png;            // image: the PNG's path (relative paths from the machine root)
  uint32_t paints_after = 0;  // blank until this many repaint requests
  // pattern: the bars carry a grain that changes with every content frame, so that an encoder
  // has to spend bits on each picture (a link's estimate can then rise)
  bool noise = false;
  bool operator==(const SimContent&) const = default;
};

struct Border {
  int32_t left = 7, top = 0, right = 7, bottom = 7;
  bool operator==(const Border&) const = default;
};

struct SimWindow {
  WindowId id = 0;
  uint32_t pid = 0;
  uint64_t start = 0;
  uint32_t thread = 0;
  std::string cls = "KvSimWindow";
  std::string title;
  uint32_t style = 0x14cf0000;  // WS_OVERLAPPEDWINDOW | WS_VISIBLE | WS_CLIPSIBLINGS
  uint32_t ex_style = 0x100;    // WS_EX_WINDOWEDGE
  WindowId owner = 0;
  WindowId parent = 0;
  Rect frame{100, 100, 900, 700};
  Border border;
  Placement placement = Placement::Normal;
  Rect normal{100, 100, 900, 700};
  bool visible = true;
  bool enabled = true;
  uint32_t cloak = 0;
  std::optional<uint8_t> alpha;
  bool exclude_capture = false;
  bool topmost = false;
  std::optional<SimContent> content = SimContent{};
  std::string cursor = "arrow";  // "arrow", "ibeam", "hand" or an added shape's handle
  int64_t opened_ms = 0;         // machine milliseconds
  uint32_t repaints = 0;
  std::optional<Guid> desktop;  // its virtual desktop; none: every desktop
  bool elsewhere = false;  // on another virtual desktop than the current one (derived, not kept)
  nlohmann::json behaviour = {{"on_close", "exit"},
                              {"min", {200, 100}},
                              {"resizable", true},
                              {"hang_ms", 0}};
  nlohmann::json extra = nlohmann::json::object();  // members this build does not know, kept

  Rect outer() const;
  // Shown on the screen: visible, not minimised, not cloaked (by its program or for being on
  // another virtual desktop) and not fully transparent.
  bool drawn() const;
  // DWMWA_CLOAKED: its own cloak, else the shell's while it is on another virtual desktop.
  uint32_t cloaked() const;
  WindowFacts facts() const;
};

struct SimCursorShape {
  CursorHandle handle = 0;
  uint32_t hotspot_x = 0, hotspot_y = 0;
  std::optional<CursorBitmap> mask;
  std::optional<CursorBitmap> colour;
};

struct SimCursor {
  int32_t x = 960, y = 540;
  bool showing = true;
  std::optional<std::string> shape;    // a fixed shape; none: the shape of the window under it
  std::vector<SimCursorShape> shapes;  // shapes tests added
};

// The last input event injected and inserted.
struct LastInput {
  int64_t t_ms = 0;  // machine milliseconds
  uint32_t by = 0;   // the process that injected it
  bool key = false;  // a key (else a mouse event)
  bool operator==(const LastInput&) const = default;
};

struct DesktopState {
  std::vector<SimWindow> windows;  // the z-order of the top-level windows, top first
  WindowId foreground = 0;
  SimCursor cursor;
  WindowId next_handle = kFirstWindowHandle;
  CursorHandle next_cursor = kFirstAddedCursor;
  uint64_t next_event = 1;
  uint32_t notification_state = kDefaultNotificationState;
  std::vector<Guid> virtual_desktops{kFirstVirtualDesktop};  // in Explorer's order
  Guid current_desktop = kFirstVirtualDesktop;
  nlohmann::json extra = nlohmann::json::object();

  SimWindow* find(WindowId id);
  const SimWindow* find(WindowId id) const;
  // Moves the window to the top of its band (topmost windows above the rest).
  void raise(WindowId id);
  // Whether raise(id) would leave the z-order as it is.
  bool at_top_of_band(WindowId id) const;
  // The topmost drawn top-level window whose visible frame holds the point; none over the
  // wallpaper.
  const SimWindow* window_at(int32_t x, int32_t y) const;
  // Whether the window shows on the current virtual desktop.
  bool on_current_desktop(const SimWindow& w) const;
  // Marks the windows that sit on another virtual desktop than the current one (`elsewhere`);
  // called whenever the desktops or a window's desktop change, and on reading.
  void apply_virtual_desktops();
  // What reading the state back from its file would derive: the next handle past every
  // window's and where each window is shown.
  void settle_derived();
};

struct SimAdapter {
  std::string description = "Simulated display adapter";
  uint32_t vendor = 0x1234;
  uint32_t device = 0x1111;
  bool software = false;
};

struct SimMonitor {
  Monitor monitor;
  uint32_t scale = 100;  // percent; the DPI is 96 x scale / 100
};

struct MonitorLayout {
  std::vector<SimAdapter> adapters;
  std::vector<SimMonitor> monitors;
  Rect virtual_screen() const;
  const SimMonitor* primary() const;
  // The monitor nearest to `r`: the one holding most of it, else the closest.
  const SimMonitor* nearest(const Rect& r) const;
};

// One 1920 x 1080 monitor at 100 %, its taskbar at the bottom, on the simulated adapter.
MonitorLayout default_monitor_layout();
// Monitors from one {"rect":[l,t,r,b],"scale":100,"rotation":0} object each, the first primary,
// the primary's work rect without the taskbar.
Outcome<MonitorLayout> monitor_layout_from_specs(const nlohmann::json& specs);
// The shell's windows ("Progman" over the virtual screen at the bottom, the topmost
// "Shell_TrayWnd" along the bottom of the primary monitor), and nothing else.
DesktopState default_desktop(const MonitorLayout& monitors);
// Fits the shell's windows to a new monitor layout.
void fit_shell_windows(DesktopState& state, const MonitorLayout& monitors);

// File forms. Reading refuses a file of the wrong shape with a text naming what is wrong.
Outcome<DesktopState> desktop_from_json(const nlohmann::json& value);
nlohmann::json to_json(const DesktopState& state);
Outcome<MonitorLayout> monitor_layout_from_json(const nlohmann::json& value);
nlohmann::json to_json(const MonitorLayout& layout);
// One window; `strict` refuses members this build does not know (for windows tests describe).
Outcome<SimWindow> window_from_json(const nlohmann::json& value, bool strict);
nlohmann::json to_json(const SimWindow& window);
Outcome<SimContent> content_from_json(const nlohmann::json& value);
nlohmann::json to_json(const SimContent& content);

// "0x10012" for handles, as in every log and file.
std::string handle_text(uint64_t handle);
std::optional<uint64_t> parse_handle(const nlohmann::json& value);
std::optional<Rect> parse_rect(const nlohmann::json& value);
nlohmann::json rect_json(const Rect& r);
std::string_view placement_name(Placement p);

}  // namespace kestrovan::platform::sim
