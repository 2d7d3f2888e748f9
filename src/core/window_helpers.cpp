#include "core/window_helpers.h"

#include "platform/services.h"

namespace kestrovan::core {

std::optional<Rect> window_frame_rect(WindowId w) {
  auto& desktop = platform::desktop();
  if (auto frame = desktop.frame_bounds(w))
    return frame;
  return desktop.window_rect(w);
}

}  // namespace kestrovan::core
