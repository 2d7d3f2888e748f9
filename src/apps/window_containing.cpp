// The app's other windows (dialogs, pickers, tool windows, windows of its helper processes) are
// moved over the main window, so the viewer sees them; larger ones are made to cover it within
// the placement area. Runs on the window control thread.
#include <fmt/format.h>

#include "apps/virtual_desktop.h"
#include "apps/window_control_state.h"
#include "apps/window_records.h"
#include "base/log.h"
#include "media/window_facts.h"
#include "platform/services.h"
#include "platform/window_queries.h"

namespace kestrovan::apps {
namespace {

using platform::WindowId;

constexpr char kTarget[] = "kestrovan_streamer::apps";
constexpr uint32_t kWsChild = 0x40000000;

}  // namespace

bool may_contain_window(WindowState& s, WindowId w, const Rect& main) {
  if (is_full_screen(placement_facts(w))) {
    KLOG_DEBUG(kTarget, fmt::format("not containing {}: it is full screen", platform::window_hex(w)));
    return false;
  }
  if (media::window_fills_monitor(w, s.pid, main)) {
    KLOG_DEBUG(kTarget,
               fmt::format("not containing {}: another program's window, larger than the app's",
                           platform::window_hex(w)));
    return false;
  }
  return true;
}

void contain_window(WindowState& s, WindowId w) {
  if (s.never_resize)
    return;
  auto& desktop = platform::desktop();
  const auto f = desktop.facts(w);
  if (!f)
    return;
  const bool top_level = (f->style & kWsChild) == 0 && desktop.root_of(w) == w;
  if (!top_level || !f->visible || f->placement == platform::Placement::Minimized) {
    KLOG_TRACE(kTarget, fmt::format("not containing {}: top_level={} style={:#x}", platform::window_hex(w),
                                    top_level, f->style));
    return;
  }
  const auto frame = platform::window_frame_rect(w);
  const auto main = platform::window_frame_rect(s.main);
  if (!frame || !main)
    return;
  if (const auto here = window_is_on_current_desktop(w); here.ok() && !*here) {
    KLOG_TRACE(kTarget,
               fmt::format("not containing {}: it is on another virtual desktop", platform::window_hex(w)));
    return;
  }
  if (!may_contain_window(s, w, *main))
    return;
  const auto monitor = platform::window_monitor_info(s.main);
  const Rect area = monitor ? placement_area(s, *monitor) : *main;
  const Rect wanted =
      contain_rect(*frame, *main, area, (f->style & platform::win::kWsThickFrame) != 0);
  if (wanted == *frame)
    return;
  KLOG_DEBUG(kTarget, fmt::format("containing window {}: {} -> {}", platform::window_hex(w), *frame, wanted));
  record_window_placement(s.shared->other_records_mutex, s.shared->other_records, w, *frame);
  move_window_frame(w, wanted);
}

void contain_app_windows(WindowState& s) {
  const auto listing = platform::desktop().top_level_windows();
  for (const WindowId w : listing.windows) {
    if (w != s.main && window_owner_chain(s, w))
      contain_window(s, w);
  }
}

}  // namespace kestrovan::apps
