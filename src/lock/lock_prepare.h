// Getting the lock screen ready for a lock view, on the agent's side: the display kept on by a
// thread of its own ("lock-display") for as long as the view lasts, and the lock cover (LockApp.exe
// over the ordinary desktop) pressed out of the way with one Space once its window is verified to
// be LockApp's in the console session, so that Winlogon has the input. Log target
// kestrovan_streamer::platform::windows::lock_prepare.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lock/lock_error.h"
#include "platform/sessions.h"

namespace kestrovan::lock {

inline constexpr std::string_view kLockPrepareTarget =
    "kestrovan_streamer::platform::windows::lock_prepare";

inline constexpr std::string_view kNotConsoleSession = "not the console session";
inline constexpr std::string_view kConsoleSessionChanged = "console session changed";
inline constexpr std::string_view kDisplayRequirementFailed = "lock display requirement failed";
inline constexpr std::string_view kCoverDidNotYield = "lock cover did not yield to Winlogon";
inline constexpr std::string_view kNotAgentDesktop = "not the ordinary Agent desktop";
inline constexpr std::string_view kUnsupportedCoverDesktop = "unsupported lock cover desktop";
inline constexpr std::string_view kCoverKeyNotAccepted = "lock cover preparation was not accepted";

// Where the lock screen app lives below the Windows folder.
inline constexpr std::string_view kLockAppBelowWindows =
    R"(SystemApps\Microsoft.LockApp_cw5n1h2txyewy\LockApp.exe)";

struct LockDisplayLink;

// Holds the display-required state that the "lock-display" thread set; releasing it (dropping or
// release()) lets the thread put the previous state back. Movable; any thread may release it.
class DisplayRequirementGuard {
 public:
  DisplayRequirementGuard() = default;
  explicit DisplayRequirementGuard(std::shared_ptr<LockDisplayLink> link)
      : link_(std::move(link)) {}
  DisplayRequirementGuard(DisplayRequirementGuard&&) noexcept = default;
  DisplayRequirementGuard& operator=(DisplayRequirementGuard&& other) noexcept;
  DisplayRequirementGuard(const DisplayRequirementGuard&) = delete;
  DisplayRequirementGuard& operator=(const DisplayRequirementGuard&) = delete;
  ~DisplayRequirementGuard() { release(); }

  void release();
  bool held() const { return link_ != nullptr; }

 private:
  std::shared_ptr<LockDisplayLink> link_;
};

// The display kept on and the cover out of the way for locked console session `session`: the
// guard once Winlogon has the input. Blocks up to about 3 s.
LockResult<DisplayRequirementGuard> lock_display_and_cover(uint32_t session);
// One Space to the cover when LockApp.exe of `session` is in front (checked twice): whether the
// key went.
LockResult<bool> prepare_lock_cover(uint32_t session);
// prepare_lock_cover when the session is locked and the ordinary desktop has the input.
LockResult<void> prepare_lock_cover_if_needed(uint32_t session);
// Whether Winlogon has the input (a desktop this process may not open counts as Winlogon);
// "default" is false; any other "unsupported lock cover desktop".
LockResult<bool> input_desktop_is_winlogon();
// The desktop's name up to its first NUL ("invalid desktop name" without one).
LockResult<std::string> desktop_name(platform::DesktopHandle& desktop);
// Whether the foreground window belongs to a process of `session` whose image is `program`
// (ASCII case ignored).
LockResult<bool> foreground_is_program(uint32_t session, std::string_view program);
// Space down and up in one send: "lock cover preparation was not accepted" unless both went in.
LockResult<void> send_lock_cover_key();
// The lock screen app's full path on this machine.
LockResult<std::string> lock_app_path();

// The body of "lock-display": sets the display requirement, tells the waiter, holds it until the
// guard is released, then restores the previous state.
void lock_display_thread(std::shared_ptr<LockDisplayLink> link);

}  // namespace kestrovan::lock
