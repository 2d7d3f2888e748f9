#include "platform/firewall.h"

#include <mutex>

#include "base/check.h"

namespace kestrovan::platform {
namespace {

std::mutex firewall_slot_mutex;
std::unique_ptr<Firewall> firewall_slot;  // guarded by firewall_slot_mutex

}  // namespace

Firewall& firewall() {
  std::lock_guard lock(firewall_slot_mutex);
  CHECK(firewall_slot);
  return *firewall_slot;
}

void install_firewall(std::unique_ptr<Firewall> firewall) {
  std::lock_guard lock(firewall_slot_mutex);
  firewall_slot = std::move(firewall);
}

}  // namespace kestrovan::platform
