#include "media/occlusion.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/utf8.h"
#include "core/process_snapshot.h"
#include "platform/services.h"

namespace kestrovan::media {
namespace {

// GetClassNameW's buffer, in UTF-16 units, the terminating NUL among them.
constexpr size_t kClassNameUnits = 128;

}  // namespace

std::vector<WindowOverArea> windows_over_area(OtherWindowsCover& cover,
                                              std::span<const WindowAbove> above,
                                              const Rect& area) {
  std::vector<WindowOverArea> out;
  std::vector<std::pair<WindowId, uint32_t>> others;
  std::vector<Rect> other_cuts;
  for (const WindowAbove& w : above) {
    const Rect cut = intersection(w.frame, area);
    if (cut.empty())
      continue;
    out.push_back({cut, w.own});
    if (!w.own) {
      const auto facts = platform::desktop().facts(w.window);
      others.emplace_back(w.window, facts ? facts->pid : 0);
      other_cuts.push_back(cut);
    }
  }
  if (others == cover.reported)
    return out;
  for (size_t i = 0; i < others.size(); ++i) {
    const auto [window, pid] = others[i];
    KLOG_INFO(kOcclusionTarget,
              fmt::format("another program's window over the app at {}; kept out", other_cuts[i]),
              {"window", fmt::format("0x{:x}", window)}, {"pid", pid},
              {"exe", core::process_exe_name(pid).value_or("")},
              {"class", window_class_name(window)});
  }
  cover.reported = std::move(others);
  return out;
}

OcclusionPlan occlusion_plan(std::span<const WindowOverArea> windows, bool frame_used) {
  OcclusionPlan plan;
  if (!frame_used) {
    plan.paint_over = other_rects(windows);
    return plan;
  }
  plan.keep_desktop = own_rects(windows);
  for (size_t p = 0; p < windows.size(); ++p) {
    if (windows[p].own)
      continue;
    // The app's own windows below this one.
    for (size_t q = p + 1; q < windows.size(); ++q) {
      if (!windows[q].own)
        continue;
      const Rect cut = intersection(windows[p].rect, windows[q].rect);
      if (!cut.empty())
        plan.paint_over.push_back(cut);
    }
  }
  return plan;
}

std::string window_class_name(WindowId window) {
  const auto facts = platform::desktop().facts(window);
  if (!facts)
    return {};
  // The name as GetClassNameW gives it: at most 127 UTF-16 units, so a character cut in half at
  // the end leaves an unpaired surrogate, which reads as U+FFFD.
  std::string out;
  size_t units = 0;
  const std::string& name = facts->cls;
  for (size_t pos = 0; pos < name.size();) {
    const auto cp = decode_utf8(name, pos);
    const char32_t code = cp ? cp->code : U'\uFFFD';
    pos += cp ? cp->length : 1;
    const size_t width = code > 0xFFFF ? 2 : 1;
    if (units + width > kClassNameUnits - 1) {
      if (units < kClassNameUnits - 1)
        append_utf8(out, U'\uFFFD');
      break;
    }
    append_utf8(out, code);
    units += width;
  }
  return out;
}

}  // namespace kestrovan::media
