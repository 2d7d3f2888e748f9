// The window-events family: out-of-context hooks on window events (SetWinEventHook). A hook's
// callbacks run on the thread that set it, while that thread waits in the hook's message loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "platform/desktop.h"
#include "platform/outcome.h"

namespace kestrovan::platform {

namespace win {
// WinEvent codes.
inline constexpr uint32_t kEventSystemForeground = 0x0003;
inline constexpr uint32_t kEventSystemMoveSizeStart = 0x000A;
inline constexpr uint32_t kEventSystemMoveSizeEnd = 0x000B;
inline constexpr uint32_t kEventSystemMinimizeStart = 0x0016;
inline constexpr uint32_t kEventSystemMinimizeEnd = 0x0017;
inline constexpr uint32_t kEventObjectCreate = 0x8000;
inline constexpr uint32_t kEventObjectDestroy = 0x8001;
inline constexpr uint32_t kEventObjectShow = 0x8002;
inline constexpr uint32_t kEventObjectHide = 0x8003;
inline constexpr uint32_t kEventObjectLocationChange = 0x800B;
inline constexpr uint32_t kEventObjectNameChange = 0x800C;
}  // namespace win

struct WindowEvent {
  uint32_t event = 0;  // a WinEvent code
  WindowId window = 0;
  uint32_t pid = 0;  // the process the window belongs to
};

// Which events a hook receives: those of one process or of all, and whether events of this
// process's own windows are left out (WINEVENT_SKIPOWNPROCESS).
struct EventFilter {
  std::optional<uint32_t> pid;
  bool skip_own_process = false;
};

// One hook, owned by the thread that set it. Dropping it removes the hook.
class EventHook {
 public:
  virtual ~EventHook() = default;
  // Delivers the events that happened since the last delivery, without waiting; their count.
  virtual size_t dispatch_pending() = 0;
  // The message loop: waits for events and delivers them until `stop` is requested or the
  // desktop goes away.
  virtual void run_loop(std::stop_token stop) = 0;
};

class WindowEvents {
 public:
  virtual ~WindowEvents() = default;
  using Callback = std::function<void(const WindowEvent&)>;
  // Hooks the events from `first` to `last` (inclusive) that pass `filter`.
  virtual Outcome<std::unique_ptr<EventHook>> subscribe(uint32_t first,
                                                        uint32_t last,
                                                        EventFilter filter,
                                                        Callback callback) = 0;
};

}  // namespace kestrovan::platform
