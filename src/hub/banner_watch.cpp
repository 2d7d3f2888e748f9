#include "hub/banner_watch.h"

#include <mutex>

#include "base/log.h"
#include "hub/agent_target.h"
#include "hub/hub_shared.h"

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

bool HubOwners::end_pin_wait_at_pc(std::string_view from) {
  KLOG_INFO(kAgentTarget, "ending the session at the PC: there is none", {"from", from});
  return false;
}

void HubOwners::shared_state_set_callback(std::function<void(const PinFailure&)>) {}

bool end_pin_wait_at_pc(HubShared& shared, std::string_view from) {
  if (!shared.owners) {
    KLOG_INFO(kAgentTarget, "ending the session at the PC: there is none", {"from", from});
    return false;
  }
  return shared.owners->end_pin_wait_at_pc(from);
}

}  // namespace kestrovan::hub
