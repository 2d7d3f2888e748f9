// Stateless wrappers over the desktop family, shared by capture, input, window control and app
// launching. Every operation answers from the desktop's state at the moment of the call; a failing
// query answers none, and the system error is dropped without a log line.
#pragma once

#include <optional>

#include "platform/desktop.h"
#include "platform/rect.h"

namespace kestrovan::core {

using platform::Rect;
using platform::WindowId;

// The window manager's extended frame bounds (the visible frame, without the invisible resize
// borders); when the window manager cannot say, the outer window rectangle; none when both fail.
std::optional<Rect> window_frame_rect(WindowId w);

}  // namespace kestrovan::core
