// Bringing a window to the front, so that the viewer's input reaches it and it shows above the
// others. Windows may refuse the foreground to a background process, so the cheapest means are
// tried first, and when all fail the likeliest reason is logged once per window and reason.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/desktop.h"

namespace kestrovan::media {

// The reasons given when every means failed.
namespace front_reason {
inline constexpr std::string_view kGone = "the window is gone";
inline constexpr std::string_view kNotShowing = "the window is not showing (yet)";
inline constexpr std::string_view kDisabled = "the window is disabled, and no dialog of it shows";
inline constexpr std::string_view kNoFront = "no window is in front (the desktop is switching)";
inline constexpr std::string_view kSystemDialog =
    "a Windows system dialog is in front (Shell_SystemDialog): Windows lets no program take the "
    "front from it until it is closed at the PC";
inline constexpr std::string_view kElevatedFront =
    "a program run as administrator is in front, and this streamer is not";
inline constexpr std::string_view kInputRefused =
    "Windows refused this program's input (another desktop is the input desktop)";
inline constexpr std::string_view kForegroundLock =
    "the foreground lock: the PC is in use, and Windows did not count this program's input";
}  // namespace front_reason

// How many (window, reason) pairs are remembered as logged before the list starts again.
inline constexpr size_t kFrontFailuresKept = 65;

// Makes `w` (or, when it is disabled, its visible last active popup) the foreground window: a
// relative mouse move of nothing then SetForegroundWindow; sharing the foreground thread's input;
// the release of a key no keyboard has (0xE8). Answers whether the window or its popup is in
// front now. Never waits or retries; logs on kestrovan_streamer::platform::windows. Any thread.
bool bring_window_to_front(platform::WindowId w);

// Tests: forgets the pairs logged so far.
void forget_front_failures_for_testing();

}  // namespace kestrovan::media
