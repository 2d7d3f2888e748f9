// The app-window test: whether a top-level window belongs to the streamed app. The app is its
// main window, every window of its process family (the app's process and every process descended
// from it), and every window owned, directly or through at most eight owners, by one of those;
// a family window of another process that has no owner and fills its monitor, or is larger than
// the app's area, is not the app's. The input side and the capture side each hold their own test.
#pragma once

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/processes.h"
#include "platform/rect.h"

namespace kestrovan::media {

struct AppWindowTest {
  platform::WindowId main_window = 0;
  uint32_t process_id = 0;              // the main window's process
  std::unordered_set<uint32_t> family;  // process_id and its descendants
  platform::SteadyTime family_time;     // when `family` was taken
};

// The family is taken again when a test runs this long after it was taken.
inline constexpr std::chrono::nanoseconds kFamilyRefresh{500'000'000};
// Owner links followed from a window before it counts as not the app's.
inline constexpr int kMaxOwners = 8;

AppWindowTest make_app_window_test(platform::WindowId main_window);
bool is_app_window(AppWindowTest& test, platform::WindowId w, const platform::Rect& area);
// The foreground window exists and is the app's.
bool foreground_is_app_window(AppWindowTest& test, const platform::Rect& area);

// `root` and every process reachable from it through the snapshot's parent links. A link counts
// only when both processes are alive (in the snapshot) and the parent started no later than the
// child: a process whose id was reused by a later-started program is not that program's parent,
// so the unrelated program does not join the family.
std::unordered_set<uint32_t> process_family(uint32_t root,
                                            const std::vector<platform::ProcessEntry>& processes);

}  // namespace kestrovan::media
