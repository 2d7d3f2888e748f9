#include "platform/started_program.h"

#include <array>
#include <limits>

#include "base/log.h"
#include "platform/input.h"
#include "platform/services.h"
#include "platform/window_queries.h"

namespace kestrovan::platform {
namespace {

constexpr char kStartTarget[] = "kestrovan_streamer::platform::windows";
// MOUSEEVENTF_MOVE.
constexpr uint32_t kMouseMove = 0x0001;
// ASFW_ANY.
constexpr int64_t kAnyProcess = -1;
// ERROR_INVALID_HANDLE.
constexpr int32_t kInvalidHandle = 6;

}  // namespace

bool is_live_console_window(WindowId w) {
  return desktop().is_window(w) && is_console_window(w);
}

void hand_foreground_to_started_program() {
  // A fresh input event makes this process the one that last had input, which the system asks
  // of a process that hands the foreground on.
  const std::array<InputRecord, 1> nudge{MouseInput{.dx = 0, .dy = 0, .flags = kMouseMove}};
  (void)input().send(nudge);
  if (!desktop().allow_set_foreground(kAnyProcess))
    KLOG_DEBUG(kStartTarget, "could not hand the foreground right to the program started");
}

Outcome<uint64_t> handle_from_raw(uint64_t raw) {
  if (raw == 0 || raw == std::numeric_limits<uint64_t>::max())
    return sys_error(kInvalidHandle, "invalid Windows handle");
  return raw;
}

}  // namespace kestrovan::platform
