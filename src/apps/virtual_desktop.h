// Queries on the virtual desktop manager: whether a window is on the desktop on screen, which
// desktop it is on, the foreground window's desktop, and moving a window to a desktop. Each
// thread has its own manager, made at its first query there; a thread whose manager could not be
// made has none for good (logged at debug once, "no virtual desktop manager").
#pragma once

#include <variant>

#include "base/result.h"
#include "platform/desktop.h"
#include "platform/guid.h"
#include "platform/outcome.h"

namespace kestrovan::apps {

// The calling thread has no virtual desktop manager.
struct NoVirtualDesktopManager {
  bool operator==(const NoVirtualDesktopManager&) const = default;
};

// A query's answer: its value, or the manager's error, or that there is no manager.
using VirtualDesktopError = std::variant<NoVirtualDesktopManager, platform::SysError>;
template <class T>
using VirtualDesktopResult = Result<T, VirtualDesktopError>;

// IsWindowOnCurrentVirtualDesktop.
VirtualDesktopResult<bool> window_is_on_current_desktop(platform::WindowId w);

enum class OnThisDesktop : uint8_t { Yes, No, Unknown };
// The answer above with an error or no manager folded into unknown.
OnThisDesktop window_on_this_desktop(platform::WindowId w);

// GetWindowDesktopId.
VirtualDesktopResult<platform::Guid> window_desktop_id(platform::WindowId w);
// The desktop of the foreground window.
VirtualDesktopResult<platform::Guid> foreground_desktop_id();
// MoveWindowToDesktop.
VirtualDesktopResult<void> move_window_to_desktop(platform::WindowId w, const platform::Guid& id);

}  // namespace kestrovan::apps
