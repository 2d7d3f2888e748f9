#include "media/app_window.h"

#include <unordered_map>

#include "core/process_snapshot.h"
#include "media/window_facts.h"
#include "platform/services.h"

namespace kestrovan::media {
namespace {

uint32_t window_pid(platform::WindowId w) {
  const auto facts = platform::desktop().facts(w);
  return facts ? facts->pid : 0;
}

void take_family(AppWindowTest& test) {
  test.family = process_family(test.process_id, core::list_processes());
  test.family_time = platform::clock().steady_now();
}

bool in_family(const AppWindowTest& test, uint32_t pid) {
  return pid != 0 && (pid == test.process_id || test.family.contains(pid));
}

}  // namespace

std::unordered_set<uint32_t> process_family(uint32_t root,
                                            const std::vector<platform::ProcessEntry>& processes) {
  std::unordered_map<uint32_t, uint64_t> started;
  for (const auto& p : processes)
    started.emplace(p.pid, p.start_time);
  std::vector<platform::ParentPair> links;
  for (const auto& p : processes) {
    const auto parent = started.find(p.parent);
    // Start times come in clock ticks, so a child may share its parent's: not later is enough.
    if (parent != started.end() && p.pid != p.parent && p.start_time != 0 && parent->second != 0 &&
        parent->second <= p.start_time)
      links.emplace_back(p.pid, p.parent);
  }
  return core::process_tree_ids(root, links);
}

AppWindowTest make_app_window_test(platform::WindowId main_window) {
  AppWindowTest test;
  test.main_window = main_window;
  test.process_id = window_pid(main_window);
  take_family(test);
  return test;
}

bool is_app_window(AppWindowTest& test, platform::WindowId w, const platform::Rect& area) {
  if (w == test.main_window)
    return true;
  if (platform::clock().steady_now() - test.family_time >= kFamilyRefresh)
    take_family(test);
  bool related = in_family(test, window_pid(w));
  for (platform::WindowId at = w, step = 0; !related && step < kMaxOwners; ++step) {
    const auto facts = platform::desktop().facts(at);
    if (!facts || facts->owner == 0)
      return false;
    at = facts->owner;
    related = at == test.main_window || in_family(test, window_pid(at));
  }
  if (!related)
    return false;
  return !window_fills_monitor(w, test.process_id, area);
}

bool foreground_is_app_window(AppWindowTest& test, const platform::Rect& area) {
  const platform::WindowId front = platform::desktop().foreground();
  return front != 0 && is_app_window(test, front, area);
}

}  // namespace kestrovan::media
