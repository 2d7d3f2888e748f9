// Bringing the streamed app's window from another virtual desktop to the one on screen, which
// alone can be captured and fitted: by moving it with the virtual desktop manager, by minimising
// and restoring it, by bringing it to the front (Windows then switches to its desktop), and last
// by pressing Ctrl+Win+arrow as often as Explorer's desktop order says. When the PC itself had to
// switch desktops, the `DesktopSwitch` says where to switch back at the session's end.
//
// Blocking (50 ms polls, 400 ms between key presses); runs on the window control thread or on the
// thread that releases the session's window control. Each thread uses its own desktop manager.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/desktop.h"
#include "platform/guid.h"

namespace kestrovan::apps {

enum class DesktopWay : uint8_t { Move = 0, Restore = 1, Activate = 2, Switch = 3 };
inline constexpr DesktopWay kAllDesktopWays[] = {DesktopWay::Move, DesktopWay::Restore,
                                                 DesktopWay::Activate, DesktopWay::Switch};
inline constexpr DesktopWay kQuickDesktopWays[] = {DesktopWay::Move, DesktopWay::Restore};

// "moving it with the virtual desktop manager", ...; and "move", "restore", "activate", "switch".
std::string_view desktop_way_text(DesktopWay way);
std::string_view desktop_way_name(DesktopWay way);

// The outcome of a fetch: the way that brought the window (0 to 3), or one of these.
inline constexpr uint8_t kDesktopNothingToDo = 4;
inline constexpr uint8_t kDesktopFetchFailed = 6;

// The desktop on screen before the fetch (the user's) and the app's desktop.
struct DesktopSwitch {
  platform::Guid user_desktop;
  platform::Guid app_desktop;
  bool operator==(const DesktopSwitch&) const = default;
};

struct DesktopFetch {
  uint8_t outcome = kDesktopNothingToDo;
  bool switched = false;
  std::optional<DesktopSwitch> desktop_switch;
};

// Explorer's registry key of the desktop order and the one on screen (under HKEY_CURRENT_USER).
inline constexpr char kVirtualDesktopsKey[] =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\VirtualDesktops";

uint8_t bring_app_from_other_desktop(platform::WindowId w, std::span<const DesktopWay> ways);
DesktopFetch ensure_app_on_this_desktop(platform::WindowId w, std::span<const DesktopWay> ways);
inline uint8_t desktop_way_outcome(platform::WindowId w, std::span<const DesktopWay> ways) {
  return ensure_app_on_this_desktop(w, ways).outcome;
}
// At the session's end: back to the user's desktop, when the PC is still on the app's.
void switch_desktop_back(const DesktopSwitch& s);

// The desktop on screen: the foreground window's, else Explorer's CurrentVirtualDesktop value.
Result<platform::Guid, std::string> current_desktop_id();
// A REG_BINARY value of consecutive 16-byte ids (a trailing partial id is ignored).
Result<std::vector<platform::Guid>, std::string> read_desktop_order(std::string_view key,
                                                                    std::string_view value);
// Index of `to` less index of `from`; none when either is missing or they are more than 20 apart.
std::optional<int32_t> desktop_steps_between(std::span<const platform::Guid> order,
                                             const platform::Guid& from,
                                             const platform::Guid& to);
// |steps| presses of Ctrl+Win+Right (positive) or Left (negative), 400 ms apart.
void press_ctrl_win_arrow(int32_t steps);
// Does the way, or answers why it was refused.
std::optional<std::string> try_desktop_way(platform::WindowId w, DesktopWay way);

}  // namespace kestrovan::apps
