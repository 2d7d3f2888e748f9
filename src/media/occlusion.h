// Other programs' windows over the app, kept out of its picture when the picture is cut out of a
// monitor's duplication: the windows above the main window cut to the capture area, a log line
// for each other program's window whenever that set changes, and which rectangles keep the
// desktop's pixels and which are painted over with the hatch. Runs on the capture thread.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "media/capture_area.h"
#include "media/geometry.h"

namespace kestrovan::media {

inline constexpr std::string_view kOcclusionTarget =
    "kestrovan_streamer::platform::windows::occlusion";

// A window above the main window, cut to the capture area (never empty), with whether it is one
// of the app's own.
using WindowOverArea = FlaggedRect;

struct OcclusionPlan {
  std::vector<Rect> keep_desktop;  // the desktop's pixels stay over the window's own frame
  std::vector<Rect> paint_over;    // other programs' windows, hatched
};

// The windows of `above` (topmost first) cut to `area`, the empty cuts left out. When the other
// programs' windows among them are not the ones last reported (same handles and processes in
// the same order), logs each of them at INFO "another program's window over the app at
// Rect { … }; kept out" (fields window, pid, exe, class) and remembers them; when they all
// went, forgets them without a line.
std::vector<WindowOverArea> windows_over_area(OtherWindowsCover& cover,
                                              std::span<const WindowAbove> above,
                                              const Rect& area);

// With the window's own frame pasted, the app's own windows over it keep the desktop's pixels
// and another program's window is painted over only where it covers one of those below it;
// without the frame every other program's window is painted over.
OcclusionPlan occlusion_plan(std::span<const WindowOverArea> windows, bool frame_used);

// GetClassNameW with room for 127 UTF-16 units; empty when it cannot be read.
std::string window_class_name(WindowId window);

}  // namespace kestrovan::media
