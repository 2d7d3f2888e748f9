// The input thread: one per session. It takes the viewer's input (with the lock generation the
// session read when handing it over), offers it to the lock screen, maps points to the screen,
// judges every press, wheel turn, key and text, injects what may go, puts the viewer's clipboard
// on the PC, reports refusals (once per reason per 5 s) and, when its channel closes, releases
// every button and key it still holds in one call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "media/capture_region.h"
#include "media/clipboard_sync.h"
#include "media/input_state.h"
#include "media/lock_view_input.h"
#include "media/pipeline.h"
#include "media/unbounded_channel.h"
#include "platform/desktop.h"
#include "protocol/viewer_messages.h"

namespace kestrovan::media {

inline constexpr std::string_view kInputThreadTarget = "kestrovan_streamer::input_thread";
// A refusal for the same reason is reported again only this long after the last report.
inline constexpr std::chrono::seconds kRefusalQuiet{5};
// How long the session's clean-up waits for the thread.
inline constexpr std::chrono::milliseconds kInputJoinLimit{3000};

struct InputItem {
  uint64_t generation = 0;
  protocol::ViewerInput input;
};

using RefusalSender = UnboundedSender<protocol::InputRefusal>;

// What the thread does with each input once the lock screen did not take it, with the state and
// the refusal memory it keeps; the thread's body runs one over its channel. Input thread only.
class InputInjector {
 public:
  InputInjector(platform::WindowId app_window,
                CaptureRegion region,
                std::shared_ptr<ClipboardSync> clipboard,
                RefusalSender refusals,
                std::shared_ptr<std::atomic<bool>> stop);

  // Handles one input by kind; failures are logged and the input given up.
  void handle(const protocol::ViewerInput& input);
  // Releases everything still held, in one call.
  void release_held();

 private:
  // What a handler ended with, for the refusal memory.
  struct Handled {
    bool injected = false;  // with `delivered`, the next refusal is reported at once
    bool delivered = false;
    std::optional<VerdictOutcome> verdict;  // not injected
  };
  Handled on(const protocol::viewer_input::MouseMove& m);
  Handled on(const protocol::viewer_input::MouseButton& b);
  Handled on(const protocol::viewer_input::Wheel& wh);
  Handled on(const protocol::viewer_input::Key& k);
  Handled on(const protocol::viewer_input::Text& t);
  Handled on(const protocol::viewer_input::Clipboard& c);
  Handled on(const protocol::viewer_input::Viewport&) { return {}; }
  Handled on(const protocol::viewer_input::RequestKeyframe&) { return {}; }
  void on_verdict(const VerdictOutcome& v);

  InjectorState state_;
  std::shared_ptr<ClipboardSync> clipboard_;
  RefusalSender refusals_;
  InputRefusal last_reason_ = InputRefusal::NotInFront;
  std::optional<platform::SteadyTime> last_report_;  // none: the next refusal is reported
};

// Kept by the session; dropping it stops the thread (stop flag, channel closed, a 3 s join).
class InputThreadHandle {
 public:
  InputThreadHandle(UnboundedSender<InputItem> sender,
                    LockViewInput lock_view,
                    std::shared_ptr<std::atomic<bool>> stop,
                    WorkerThread thread);
  InputThreadHandle(const InputThreadHandle&) = delete;
  InputThreadHandle& operator=(const InputThreadHandle&) = delete;
  ~InputThreadHandle();

  // Hands one input over with the lock view's current generation; dropped when the thread has
  // gone.
  void send(protocol::ViewerInput input);

 private:
  UnboundedSender<InputItem> sender_;
  LockViewInput lock_view_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::optional<WorkerThread> thread_;
};

// Starts the thread "input" for the app's main window. Throws Error with the context "starting
// the input thread" when it cannot be started.
std::unique_ptr<InputThreadHandle> start_input_thread(platform::WindowId app_window,
                                                      CaptureRegion region,
                                                      std::shared_ptr<ClipboardSync> clipboard,
                                                      RefusalSender refusals,
                                                      LockViewInput lock_view);

// The thread's body, for the thread and for tests that drive it on their own thread.
void input_thread_body(platform::WindowId app_window,
                       CaptureRegion region,
                       std::shared_ptr<ClipboardSync> clipboard,
                       RefusalSender refusals,
                       LockViewInput lock_view,
                       std::shared_ptr<std::atomic<bool>> stop,
                       UnboundedReceiver<InputItem> items);

}  // namespace kestrovan::media
