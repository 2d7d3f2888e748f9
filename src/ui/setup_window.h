// The setup window: the program's one dialog-like window, showing one SetupPage at a time. There
// is no UI thread of its own: each operation below makes the window on the calling thread, runs
// its message loop there until the page is answered or closed, and returns. What the window needs
// between messages lives in thread-local slots of that thread; a page answered yes may stay on
// screen, inert (the kept window), until the next page on the thread or close_setup_window.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ui.h"
#include "ui/setup_pages.h"

namespace kestrovan::ui {

enum class SetupAnswer : uint8_t { No = 0, Yes = 1, NoWindow = 2 };

inline constexpr std::string_view kSetupWindowClass = "KestrovanSetup";
// The window's own messages and timers.
inline constexpr uint32_t kPinResultMessage = 0x8015;  // WM_APP + 21
inline constexpr uint32_t kQuestionTimer = 7;
inline constexpr uint32_t kRefreshTimer = 8;
inline constexpr uint32_t kAutoCloseTimer = 9;
inline constexpr uint32_t kBrowserWatchTimer = 10;
inline constexpr uint32_t kAutoCloseSeconds = 5;
inline constexpr int32_t kFirstTextControlId = 200;
inline constexpr int32_t kFirstPinBoxId = 301;
inline constexpr uint32_t kPinBoxLimit = 12;

// Called every 500 ms while a page of setup_window_run is up, with whether a copy was made in the
// last 2 seconds: the page to show now.
using PageRefresher = std::function<SetupPage(bool copied_recently)>;
// Stores a PIN: none when it was set, else the text to show the user.
using PinSetter = std::function<std::optional<std::string>(std::string_view pin)>;

// Yes when answered yes; No when answered no or closed; NoWindow (logged) when no window could
// be made.
SetupAnswer setup_window_ask(SetupPage page);
// The same, topmost, and answered no when nobody answers within `timeout` (0 waits 1 ms). Any
// kept window is closed afterwards.
SetupAnswer setup_window_ask_with_timeout(SetupPage page, std::chrono::nanoseconds timeout);
// Shows the page until it is closed; false (logged) when no window could be made.
bool setup_window_show(SetupPage page);
// setup_window_show with the page refreshed from `refresher` every 500 ms and after a copy.
bool setup_window_run(SetupPage page, PageRefresher refresher);
// A PIN page: Yes only when a PIN was set through it (the window then stays, showing "The PIN is
// set."), No when it was closed or answered no.
SetupAnswer ask_pin_in_setup_window(SetupPage page, PinSetter setter);
// Destroys the kept window, if any, and drops its state.
void close_setup_window();
std::optional<platform::WindowId> kept_setup_window();
// Dispatches the thread's queued messages while a window is kept; false when WM_QUIT came (it is
// posted again). True at once without a kept window.
bool pump_setup_messages();
// Waits up to `ms` for `done` to hold, keeping a kept window alive meanwhile; whether it holds.
bool pump_messages_while_waiting(const std::function<bool()>& done, uint32_t ms);

// On the window's thread: the window closes itself 5 s from now (once per showing).
void arm_setup_window_auto_close(platform::WindowId window);
// On the window's thread, after the web console opened from a page with a code: follows the
// browser that comes in front with the window (timer 10), for a while.
void start_browser_watch(platform::WindowId window);
// One tick of that watch.
void setup_window_place_beside_browser(platform::WindowId window);

// The question time-out in milliseconds: 0 becomes 1, more than 4,294,967,295 that.
uint32_t question_timeout_ms(std::chrono::nanoseconds timeout);

// PIN entry, on the window's thread.
void check_pin_entry(platform::WindowId window);
void clear_pin_entry();
void set_setup_window_status(platform::WindowId window, PageMessage message);
void enable_setup_controls(bool on);

// The body of the "pin-set" thread: sets the PIN, leaves the outcome in the process-wide slot
// and tells the window with kPinResultMessage. Wipes its copy of the PIN.
void pin_set_thread_main(platform::WindowId window,
                         std::string pin,
                         std::shared_ptr<const PinSetter> setter);

// The texts of PIN entry that are not rule texts.
enum class PinEntryText : uint8_t { Empty, Differ, Setting, Set };
std::string_view pin_entry_text(PinEntryText which, UiLang lang);

}  // namespace kestrovan::ui
