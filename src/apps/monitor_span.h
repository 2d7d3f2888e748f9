// The monitor span: when the viewer asks for one, the streamed window may stretch over a group of
// monitors rather than its own monitor's work area. The group is the largest one that contains the
// window's monitor, whose monitors touch edge to edge with the same scale and together form a
// rectangle without holes; the span is that rectangle less the taskbars along its outer edges.
// Pure; runs on the window control thread.
#pragma once

#include <cstddef>
#include <span>

#include "platform/rect.h"
#include "platform/window_queries.h"

namespace kestrovan::apps {

// At most this many monitors take part in a span (so at most 2,048 groups are tried per fit).
inline constexpr size_t kMaxSpanMonitors = 12;

// Whether two monitors touch edge to edge (side by side or stacked, within 8 pixels, overlapping
// by at least half the smaller side, aligned within 40 pixels at one end) and have the same scale.
bool monitors_adjacent(const platform::MonitorRecord& a, const platform::MonitorRecord& b);

// The area a window on monitor `index` of `monitors` (in the system's order) may use: the span
// of the best group, or that monitor's work area when there is none (monitor 0's when the index
// is out of range; the empty rectangle for no monitors).
platform::Rect monitor_span_layout(std::span<const platform::MonitorRecord> monitors, size_t index);

}  // namespace kestrovan::apps
