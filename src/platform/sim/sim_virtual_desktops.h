// The virtual-desktop family on the simulated machine: the desktops and each window's desktop
// live in desktop/windows.json (see desktop_state.h). A manager answers from the desktop family
// installed at the time of each call, so a thread's manager follows the machine it runs on.
// Fault point: virtualdesktops.manager (creating a manager fails, with "error" or
// REGDB_E_CLASSNOTREG).
#pragma once

#include <filesystem>

#include "platform/virtual_desktops.h"

namespace kestrovan::platform::sim {

class SimVirtualDesktops final : public VirtualDesktops {
 public:
  explicit SimVirtualDesktops(std::filesystem::path root) : root_(std::move(root)) {}
  Outcome<std::unique_ptr<VirtualDesktopManager>> manager() override;

 private:
  std::filesystem::path root_;
};

}  // namespace kestrovan::platform::sim
