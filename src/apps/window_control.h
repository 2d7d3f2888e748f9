// The window control of a viewer session: while the session streams an app, the app's main
// window is kept fitted to the viewer's screen. The session owns a `WindowControl`; behind it one
// thread named "window-control" per controlled window watches the app's windows through window
// event hooks and a 500 ms timer, applies the viewer's viewport when the session posts one, and
// reports `WindowEvent`s back through the sender the session gave.
//
// Threads: the handle belongs to the session's task; everything else runs on the window control
// thread. The two share only what `ControlShared` holds (the viewport under its mutex, the fitted
// percent and flag as atomics, the other windows' records under their mutex) and the changed
// flags of the records. The thread never waits for the session; the session waits only for the
// thread's startup answer and, at most 3 s, for it to end.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/desktop_fetch.h"
#include "apps/games.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/desktop.h"
#include "platform/rect.h"
#include "protocol/viewport.h"

namespace kestrovan::apps {

// Values the session receives from the control of its window.
enum class WindowEvent : uint8_t {
  MainWindowGone = 0,  // the main window was destroyed
  ViewportApplied = 1,  // a posted viewport was applied (also when the size did not change)
  WentFullScreen = 2,  // the app went full screen and keeps its own size now
};
// The sending end of the session's unbounded event channel; called on the control thread.
using WindowEventSender = std::function<void(WindowEvent)>;

// A window as it was before the session changed it, for putting it back at the end.
struct WindowRecord {
  std::shared_ptr<std::atomic<bool>> changed;  // set once the session moved, sized or restored it
  platform::WindowId window = 0;
  std::optional<platform::Rect> shown_at;  // its frame, unless it was minimised or maximised
  std::optional<platform::WindowPlacement> placement;
};

struct WindowControlOptions {
  std::optional<GameReason> base_keep_reason;  // a game keeps its own size
  std::chrono::nanoseconds settle_wait{0};     // for a window another program just opened
  bool never_resize = false;
  bool lock_view = false;  // the session shows the lock screen while the PC is locked
};

struct WindowControlError {
  enum class Kind : uint8_t { Failed, PcLocked, AppOnOtherDesktop };
  Kind kind = Kind::Failed;
  Error error;
};

// Thread messages of the control thread.
inline constexpr uint32_t kWmQuit = 0x0012;
inline constexpr uint32_t kWmTimer = 0x0113;
inline constexpr uint32_t kWmApp = 0x8000;
inline constexpr uint32_t kViewportMessage = kWmApp + 1;

// What the session and the control thread share; kept alive by both, so that a thread left
// behind by a stop that timed out never touches freed memory.
struct ControlShared;

class WindowControl {
 public:
  WindowControl();
  ~WindowControl();
  WindowControl(WindowControl&&) noexcept;
  WindowControl& operator=(WindowControl&&) noexcept;

  uint16_t fitted_percent() const;
  bool fitted() const;
  uint32_t thread_id() const { return thread_id_; }
  const std::optional<DesktopSwitch>& desktop_switch() const { return desktop_switch_; }
  const std::vector<WindowRecord>& main_records() const { return main_records_; }
  // Takes the records of the app's other windows (after the thread was stopped).
  std::vector<WindowRecord> take_other_records();

 private:
  friend Result<WindowControl, WindowControlError> spawn_window_control_thread(
      platform::WindowId,
      const protocol::Viewport&,
      const WindowControlOptions&,
      WindowEventSender,
      std::shared_ptr<std::atomic<bool>>);
  friend Result<void, Error> post_window_control_request(WindowControl&, const protocol::Viewport&);
  friend Result<void, WindowControlError> window_control_request(WindowControl&,
                                                                 platform::WindowId,
                                                                 const WindowControlOptions&,
                                                                 WindowEventSender);
  friend void stop_window_control_thread(WindowControl&);

  // Stops the thread and puts back every window the handle changed, then logs the layout now
  // and 2 s later; nothing for a handle that was moved from.
  void release();

  WindowControlOptions options_;
  std::vector<WindowRecord> main_records_;
  std::shared_ptr<ControlShared> shared_;
  std::optional<std::thread> thread_;
  std::optional<DesktopSwitch> desktop_switch_;
  uint32_t thread_id_ = 0;
};

// Starts control of `w`: "window {} does not exist" for a stale handle, the context "spawning
// window control thread" when no thread starts, "window control thread died" when it ends
// without answering, or the thread's own refusal (the PC locked, the app stuck on another
// virtual desktop, hooks that cannot be set).
Result<WindowControl, WindowControlError> spawn_window_control_thread(
    platform::WindowId w,
    const protocol::Viewport& viewport,
    const WindowControlOptions& options,
    WindowEventSender events,
    std::shared_ptr<std::atomic<bool>> carried_changed = nullptr);

// Stores the viewport, then asks the thread to apply it; an error when the thread is gone (the
// viewport stays stored).
Result<void, Error> post_window_control_request(WindowControl& control,
                                                const protocol::Viewport& viewport);

// Hands control over to another window of the app (it replaced its window). On failure the
// handle keeps its records, without a thread.
Result<void, WindowControlError> window_control_request(WindowControl& control,
                                                        platform::WindowId new_window,
                                                        const WindowControlOptions& options,
                                                        WindowEventSender events);

// Asks the thread to end and waits for it at most 3 s; a thread that does not end by then (the
// app hangs a call it makes) is left to end on its own, with a warning. Nothing when stopped.
void stop_window_control_thread(WindowControl& control);

}  // namespace kestrovan::apps
