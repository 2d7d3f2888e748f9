// Window captures on the simulated machine: a window's own pixels (the composer's painting of its
// visible frame, whatever covers it), one frame for each content frame it shows and for each
// change of its size or content while it is shown, queued in a pool of two buffers where the
// newest frame wins. A frame's content size is the window's visible frame; its surface has the
// pool's buffer size until the pool is recreated.
#pragma once

#include <memory>
#include <optional>

#include "platform/capture.h"
#include "platform/sim/sim_capture.h"

namespace kestrovan::platform::sim {

// Frames the pool holds at most (CreateFreeThreaded with 2 buffers).
inline constexpr size_t kWindowCaptureBuffers = 2;

Outcome<std::unique_ptr<CaptureItem>> make_sim_capture_item(const SimCaptureContext& context,
                                                            WindowId window);

std::unique_ptr<WindowCaptureSession> make_sim_window_capture(
    std::shared_ptr<const SimCaptureContext> context,
    const CaptureItem& item,
    std::optional<SysError> border_refused);

}  // namespace kestrovan::platform::sim
