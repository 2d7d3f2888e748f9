// The UI family: top-level windows with window procedures, their child controls (buttons, static
// texts, edit and password boxes), each thread's message queue and loop, timers, keyboard focus,
// dialog navigation, what a window shows (the last canvas presented) and the accessible element a
// window hands out. Windows belong to the thread that made them: their procedures run only on
// that thread, inside its message loop or a send from it. Posting works from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/input.h"
#include "platform/outcome.h"
#include "platform/rect.h"
#include "platform/rgba_image.h"

namespace kestrovan::platform {

namespace win {
// Window messages.
inline constexpr uint32_t kWmDestroy = 0x0002;
inline constexpr uint32_t kWmPaint = 0x000F;
inline constexpr uint32_t kWmQuit = 0x0012;
inline constexpr uint32_t kWmGetObject = 0x003D;
inline constexpr uint32_t kWmKeyDown = 0x0100;
inline constexpr uint32_t kWmTimer = 0x0113;
inline constexpr uint32_t kWmDpiChanged = 0x02E0;
inline constexpr uint32_t kBmClick = 0x00F5;
inline constexpr uint32_t kWmApp = 0x8000;
// SetWindowDisplayAffinity: WDA_EXCLUDEFROMCAPTURE.
inline constexpr uint32_t kWdaExcludeFromCapture = 0x11;
// Virtual keys.
inline constexpr uint16_t kVkTab = 0x09;
inline constexpr uint16_t kVkEscape = 0x1B;
// UiaRootObjectId, the object id of WM_GETOBJECT for UI Automation.
inline constexpr int64_t kUiaRootObjectId = -25;
// UIA_E_ELEMENTNOTAVAILABLE.
inline constexpr int32_t kUiaElementNotAvailable = static_cast<int32_t>(0x80040201);
// ERROR_CLASS_ALREADY_EXISTS, ERROR_INVALID_WINDOW_HANDLE.
inline constexpr int32_t kErrorClassAlreadyExists = 1410;
inline constexpr int32_t kErrorInvalidWindowHandle = 1400;
}  // namespace win

struct UiMessage {
  WindowId window = 0;  // 0 for a thread message
  uint32_t message = 0;
  uint64_t wparam = 0;
  int64_t lparam = 0;
};

// A window procedure: the window, the message and its parameters; the message's result.
using WindowProc = std::function<int64_t(WindowId, uint32_t, uint64_t, int64_t)>;

struct WindowDesc {
  std::string cls;  // a registered class
  std::string title;
  Rect rect;
  bool topmost = false;
  bool popup = false;     // WS_POPUP: no caption or frame
  uint32_t ex_style = 0;  // win::kWsEx* bits (layered, tool, transparent, ...)
  // SetLayeredWindowAttributes with LWA_ALPHA, for a layered window.
  uint8_t alpha = 255;
};

enum class ControlKind : uint8_t { Button, Text, Edit, Password };

struct ControlDesc {
  ControlKind kind = ControlKind::Text;
  int32_t id = 0;
  std::string text;
  uint32_t limit = 0;  // EM_LIMITTEXT: at most this many characters typed; 0 no limit
  bool tab_stop = false;
};

enum class AccessibleRole : uint8_t { Window, Text, Button };

// A UI Automation element as a client sees it (IRawElementProviderSimple with IInvokeProvider).
// Its methods may run on any thread.
class AccessibleProvider {
 public:
  virtual ~AccessibleProvider() = default;
  virtual Outcome<std::string> name() const = 0;
  virtual Outcome<AccessibleRole> role() const = 0;
  // IsKeyboardFocusable; none when the element leaves it to the host.
  virtual Outcome<std::optional<bool>> keyboard_focusable() const = 0;
  // The invoke pattern: what a click would do; success with nothing done for other kinds.
  virtual Outcome<void> invoke() const = 0;
};

class Ui {
 public:
  virtual ~Ui() = default;

  // RegisterClassW; 1410 when the class exists already.
  virtual Outcome<void> register_class(std::string_view cls, WindowProc proc) = 0;
  // A top-level window owned by the calling thread, hidden until shown.
  virtual Outcome<WindowId> create_window(const WindowDesc& desc) = 0;
  // A child control of `parent`, visible, at (0, 0) with size 0 x 0. Buttons and texts may get a
  // procedure of their own (a subclass); everything it leaves (answers none) goes to the class.
  using ControlProc = std::function<std::optional<int64_t>(WindowId, uint32_t, uint64_t, int64_t)>;
  virtual Outcome<WindowId> create_control(WindowId parent,
                                           const ControlDesc& desc,
                                           ControlProc proc = nullptr) = 0;
  // DestroyWindow: WM_DESTROY to the children, then to the window; its timers end with it.
  virtual Outcome<void> destroy(WindowId w) = 0;
  virtual bool is_window(WindowId w) = 0;
  virtual Outcome<void> set_text(WindowId w, std::string_view text) = 0;
  virtual std::optional<std::string> text(WindowId w) = 0;
  virtual Outcome<void> enable(WindowId w, bool on) = 0;
  virtual bool is_enabled(WindowId w) = 0;
  virtual Outcome<void> focus(WindowId w) = 0;
  // The calling thread's focused window.
  virtual std::optional<WindowId> focused() = 0;
  virtual Outcome<void> move(WindowId w, const Rect& r) = 0;
  virtual std::optional<Rect> rect_of(WindowId w) = 0;
  virtual Outcome<void> show(WindowId w) = 0;
  virtual Outcome<void> set_topmost(WindowId w, bool on) = 0;
  virtual Outcome<void> set_foreground(WindowId w) = 0;
  // GetForegroundWindow, when it is a window of this process; none otherwise.
  virtual std::optional<WindowId> foreground() = 0;
  // ShowWindow(SW_HIDE).
  virtual Outcome<void> hide(WindowId w) = 0;
  // Whether `mine` lies under the other program's top-level window `other` in the z-order (what
  // walking GetWindow(GW_HWNDNEXT) down from `other` finds).
  virtual bool below(WindowId mine, WindowId other) = 0;
  // SetWindowDisplayAffinity(WDA_EXCLUDEFROMCAPTURE), and GetWindowDisplayAffinity.
  virtual Outcome<void> exclude_from_capture(WindowId w) = 0;
  virtual Outcome<uint32_t> display_affinity(WindowId w) = 0;
  virtual std::optional<WindowId> parent_of(WindowId w) = 0;
  // The controls of a window in the order they were made.
  virtual std::vector<WindowId> children(WindowId w) = 0;
  virtual std::optional<int32_t> control_id(WindowId w) = 0;

  // PostMessageW, from any thread; 1400 for a window that is gone.
  virtual Outcome<void> post(WindowId w, uint32_t message, uint64_t wparam, int64_t lparam) = 0;
  // SendMessageW from the window's own thread: the procedure's answer; 0 for a gone window.
  virtual int64_t send(WindowId w, uint32_t message, uint64_t wparam, int64_t lparam) = 0;
  // SetTimer: WM_TIMER with `id` every `period_ms` on the platform clock; a second call with the
  // same id restarts it.
  virtual Outcome<void> set_timer(WindowId w, uint32_t id, uint32_t period_ms) = 0;
  virtual void kill_timer(WindowId w, uint32_t id) = 0;
  // GetMessageW: waits for the calling thread's next message (timers included); false on WM_QUIT
  // with its exit code in `out.wparam`.
  virtual bool get_message(UiMessage& out) = 0;
  // PeekMessageW with PM_REMOVE: the next message without waiting.
  virtual bool peek_message(UiMessage& out) = 0;
  // DispatchMessageW: the procedure's answer.
  virtual int64_t dispatch(const UiMessage& m) = 0;
  // IsDialogMessageW for Tab: moves the focus to the next enabled tab stop of the window;
  // whether the message was taken.
  virtual bool dialog_message(WindowId dialog, const UiMessage& m) = 0;
  // PostQuitMessage on the calling thread.
  virtual void quit(int32_t code) = 0;
  // Pumps the calling thread's messages until `done` holds or the deadline passes; whether done.
  virtual bool pump_until(const std::function<bool()>& done, SteadyTime deadline) = 0;
  // RegisterWindowMessageW: the same number for the same name in every process.
  virtual uint32_t register_message(std::string_view name) = 0;

  // What the window shows now (the picture painted into its client area).
  virtual void present(WindowId w, const RgbaImage& picture) = 0;
  // A repaint of `region` only (RedrawWindow of a rectangle): the picture's pixels there replace
  // what the window showed; the rest stays.
  virtual void present_region(WindowId w, const RgbaImage& picture, const Rect& region) = 0;
  virtual uint32_t dpi_of(WindowId w) = 0;
  // The work area of the monitor under the cursor, or of the monitor nearest to a rectangle;
  // none when it cannot be read.
  virtual std::optional<Rect> work_area_under_cursor() = 0;
  virtual std::optional<Rect> work_area_of(const Rect& r) = 0;
  // AdjustWindowRectExForDpi for a captioned window without a sizing border or menu: what the
  // frame adds to the client width and height.
  virtual std::pair<int32_t, int32_t> frame_size(uint32_t dpi) = 0;

  // UiaReturnRawElementProvider inside a WM_GETOBJECT: hands the element out for `w`; with none,
  // tells clients the window's elements are going away.
  virtual void return_element(WindowId w, std::shared_ptr<AccessibleProvider> provider) = 0;
  // UiaDisconnectProvider.
  virtual void disconnect_element(const std::shared_ptr<AccessibleProvider>& provider) = 0;
};

}  // namespace kestrovan::platform
