// What a test (kestrovan-sim, TestMachine) does to the simulated desktop, as the machine itself:
// opening, moving, changing, raising and closing windows and setting the monitors. These are the
// machine's own acts, not a program's calls, so the foreground rules do not apply to them; each
// appends the window events that Windows would raise.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/outcome.h"
#include "platform/sim/desktop_store.h"

namespace kestrovan::platform::sim {

// Opens a window described by a windows.json object without "id" (every other member has the
// default of desktop_state.h) at the top of its band, and gives its handle. A window for a
// running process's "pid" goes when that process ends; without "pid" it is `default_pid`'s and
// stays until closed. Unknown members are refused.
Outcome<WindowId> open_window(DesktopStore& store,
                              const nlohmann::json& spec,
                              uint32_t default_pid);
// Moves the window's visible frame to `frame` (a minimised or maximised window is restored there).
Outcome<void> move_window(DesktopStore& store, WindowId id, const Rect& frame);
// Merges `visible`, `placement`, `cloak`, `alpha`, `exclude_capture`, `topmost`, `owner` and
// `content`; anything else is refused.
Outcome<void> set_window(DesktopStore& store, WindowId id, const nlohmann::json& changes);
// As set_window, and also `enabled`, `title` and `desktop` (a virtual desktop not listed yet is
// added at the end): what tests and sim apps change of their windows.
Outcome<void> change_window(DesktopStore& store, WindowId id, const nlohmann::json& changes);
// Brings the window to the front (foreground, top of its band), as a click on it would.
Outcome<void> front_window(DesktopStore& store, WindowId id);
// Destroys the window, with the windows it owns and its child windows.
Outcome<void> close_window(DesktopStore& store, WindowId id);
// Sets the virtual desktops (in Explorer's order) and the one on screen; windows elsewhere are
// cloaked by the shell.
Outcome<void> set_virtual_desktops(DesktopStore& store,
                                   const std::vector<Guid>& ids,
                                   const Guid& current);
// Adds a virtual desktop at the end of the list when it is not there yet.
void add_virtual_desktop(DesktopState& state, const Guid& desktop);
// Puts `desktop` (one of the list) on screen, as the shell does: the windows elsewhere are
// cloaked, and the foreground goes to the top window shown on it (none when there is none).
// Whether the desktop on screen changed.
bool switch_virtual_desktop(DesktopEdit& edit, const Guid& desktop);
// Replaces the monitors with one {"rect":[l,t,r,b],"scale":100,"rotation":0} object each.
Outcome<void> set_monitor_specs(DesktopStore& store, const nlohmann::json& specs);

// Places the window as `placement` says: maximised it takes its monitor's work rect, minimised
// it parks at (-32000, -32000), and `normal` keeps where it is restored.
void apply_placement(DesktopEdit& edit, SimWindow& w, Placement placement);

}  // namespace kestrovan::platform::sim
