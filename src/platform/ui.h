// The UI family: top-level windows with window procedures, their child controls (buttons, static
// texts, edit and password boxes), each thread's message queue and loop, timers, keyboard focus,
// dialog navigation, what a window shows (the last canvas presented) and the accessible element a
// window hands out. Windows belong to the thread that made them: their procedures run only on
// that thread, inside its message loop or a send from it. Posting works from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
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
// The notification area's messages and the system's messages to top-level windows.
inline constexpr uint32_t kWmNull = 0x0000;
inline constexpr uint32_t kWmQueryEndSession = 0x0011;
inline constexpr uint32_t kWmEndSession = 0x0016;
inline constexpr uint32_t kWmContextMenu = 0x007B;
inline constexpr uint32_t kWmPowerBroadcast = 0x0218;
inline constexpr uint32_t kWmLButtonUp = 0x0202;
inline constexpr uint32_t kWmRButtonUp = 0x0205;
inline constexpr uint32_t kNinBalloonUserClick = 0x0405;
inline constexpr uint64_t kPbtApmSuspend = 4;
inline constexpr uint64_t kPbtApmResumeSuspend = 7;
inline constexpr uint64_t kPbtApmResumeAutomatic = 18;
inline constexpr int64_t kEndSessionCloseApp = 0x1;
inline constexpr int64_t kEndSessionLogoff = static_cast<int64_t>(0x80000000u);
// NOTIFYICONDATAW's uFlags and dwInfoFlags.
inline constexpr uint32_t kNifMessage = 0x1;
inline constexpr uint32_t kNifIcon = 0x2;
inline constexpr uint32_t kNifTip = 0x4;
inline constexpr uint32_t kNifInfo = 0x10;
inline constexpr uint32_t kNiifUser = 0x4;
inline constexpr uint32_t kNiifLargeIcon = 0x20;
}  // namespace win

// An icon handle (HICON); icons made here are never destroyed. kApplicationIcon is the system's
// standard application icon (IDI_APPLICATION).
using IconHandle = uint64_t;
inline constexpr IconHandle kApplicationIcon = 32512;

enum class NotifyAction : uint8_t { Add = 0, Modify = 1, Delete = 2 };

// NOTIFYICONDATAW: the texts are the fixed fields of UTF-16 units, zero-terminated.
struct NotifyIconData {
  WindowId window = 0;
  uint32_t id = 1;
  uint32_t flags = 0;  // win::kNif*
  uint32_t callback_message = 0;
  IconHandle icon = 0;
  std::array<char16_t, 128> tip{};
  std::array<char16_t, 64> info_title{};
  std::array<char16_t, 256> info{};
  uint32_t timeout = 0;
  uint32_t info_flags = 0;  // win::kNiif*
  IconHandle balloon_icon = 0;
};

// One line of a popup menu (AppendMenuW): a separator, or a command with its text.
struct MenuItem {
  uint32_t id = 0;
  std::string text;
  bool grey = false;
  bool separator = false;
  // The item's bitmap (premultiplied BGRA rows of a 32-bit top-down section); none without.
  std::optional<RgbaImage> bitmap;
};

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

  // The notification area. CreateIconFromResourceEx of PNG bytes at size x size.
  virtual Outcome<IconHandle> icon_from_png(std::span<const uint8_t> png, uint32_t size) = 0;
  // GetSystemMetricsForDpi of SM_CXSMICON (small) or SM_CXICON (large); GetSystemMetrics at 0.
  virtual int32_t icon_metric(bool large, uint32_t dpi) = 0;
  // Shell_NotifyIconW; fails (E_FAIL) while the shell's notification area is not there.
  virtual Outcome<void> notify_icon(NotifyAction action, const NotifyIconData& data) = 0;
  // ChangeWindowMessageFilterEx with MSGFLT_ALLOW.
  virtual Outcome<void> allow_message(WindowId w, uint32_t message) = 0;
  // TrackPopupMenu at the cursor, owned by `owner`: the chosen item's id arrives later as
  // WM_COMMAND on the owner; nothing arrives when the menu is dismissed.
  virtual void track_menu(WindowId owner, std::vector<MenuItem> items) = 0;

  // UiaReturnRawElementProvider inside a WM_GETOBJECT: hands the element out for `w`; with none,
  // tells clients the window's elements are going away.
  virtual void return_element(WindowId w, std::shared_ptr<AccessibleProvider> provider) = 0;
  // UiaDisconnectProvider.
  virtual void disconnect_element(const std::shared_ptr<AccessibleProvider>& provider) = 0;
};

}  // namespace kestrovan::platform
