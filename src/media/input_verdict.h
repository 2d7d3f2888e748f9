// Pointer targeting and input verdicts, for the input thread: where on the screen a viewer's
// point lies, what window lies there, bringing the app to the front, and whether a press, wheel
// turn, key or piece of text may reach the app. Input thread only; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "media/input_state.h"
#include "platform/desktop.h"
#include "platform/rect.h"

namespace kestrovan::media {

inline constexpr std::string_view kInputTarget = "kestrovan_streamer::platform::windows::input";
// How long the app is given to come to the front, and how often it is looked at meanwhile.
inline constexpr std::chrono::milliseconds kFrontWait{60};
inline constexpr std::chrono::milliseconds kFrontPoll{10};
// Windows one walk looks at before it gives up.
inline constexpr int kWalkLimit = 4096;

// The screen point of a viewer's fractions of the region: 0 the first pixel, 1 the last; what is
// not finite counts as 0. Throws Error "no capture region yet" while there is none.
std::pair<int32_t, int32_t> map_viewer_point(const CaptureRegion& region, float x, float y);

// The app main window's frame rectangle; else the capture region; else {0, 0, 0, 0}.
platform::Rect app_area(InjectorState& state);
// The foreground window is the app's (with app_area as the area).
bool app_in_front(InjectorState& state);
// Brings the app to the front unless it is there, and waits up to 60 ms for it.
void bring_app_to_front_for_input(InjectorState& state);

enum class PointOwner : uint8_t {
  AppAtPoint,
  AppWindowAtPoint,
  OtherWindow,
  OutsideApp,
  NotReached
};

struct PointLook {
  PointOwner owner = PointOwner::NotReached;
  platform::WindowId window = 0;
};
// What lies at the point: a walk down the z-order, repeated once when it misses the main window.
PointLook what_is_at_point(InjectorState& state, int32_t x, int32_t y);
// The text of a walk's result for the debug log.
std::string describe_point_owner(const PointLook& look);

// The verdict for one input of `kind`; `held` counts for KeyUp and Release, the point (screen
// pixels) is given for Press and Wheel.
VerdictOutcome decide_verdict(InjectorState& state,
                              InputKind kind,
                              bool held,
                              std::optional<std::pair<int32_t, int32_t>> point);

}  // namespace kestrovan::media
