// The pointer shapes of the simulated machine: the arrow (32 x 32, colour with alpha), the I-beam
// (monochrome: an AND and an XOR mask) and the hand (32 x 32, colour with alpha), plus any shape
// a test added to windows.json.
#pragma once

#include <optional>
#include <string_view>

#include "platform/desktop.h"
#include "platform/sim/desktop_state.h"

namespace kestrovan::platform::sim {

inline constexpr CursorHandle kArrowCursor = 0x10003;
inline constexpr CursorHandle kIbeamCursor = 0x10005;
inline constexpr CursorHandle kHandCursor = 0x10007;

// The handle of a shape by name ("arrow", "ibeam", "hand") or handle text ("0x30001").
std::optional<CursorHandle> cursor_handle(std::string_view name);
// The bitmaps of a built-in shape or of one the state holds.
std::optional<SimCursorShape> cursor_shape(const DesktopState& state, CursorHandle handle);
// The shape over the point: the cursor's fixed shape, else the shape of the topmost drawn window
// under it, else the arrow.
CursorHandle cursor_shape_at(const DesktopState& state);

}  // namespace kestrovan::platform::sim
