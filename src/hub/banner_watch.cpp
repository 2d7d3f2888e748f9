#include "hub/banner_watch.h"

#include <mutex>

namespace kestrovan::hub {
namespace {

std::mutex slot_mutex;
// Weak, so that the run mode's shut-down still drops the shared state; guarded by slot_mutex.
std::weak_ptr<HubShared> slot;
bool filled = false;  // guarded by slot_mutex

}  // namespace

void banner_set_watcher(std::shared_ptr<HubShared> shared) {
  std::lock_guard lock(slot_mutex);
  if (filled)
    return;
  slot = shared;
  filled = true;
}

std::shared_ptr<HubShared> banner_watcher() {
  std::lock_guard lock(slot_mutex);
  return slot.lock();
}

}  // namespace kestrovan::hub
