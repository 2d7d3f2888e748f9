#include "platform/sim/sim_virtual_desktops.h"

#include <unistd.h>

#include "platform/services.h"
#include "platform/sim/faults.h"
#include "platform/sim/sim_desktop.h"

namespace kestrovan::platform::sim {
namespace {

Err<SysError> hresult(int32_t code, const char* text) {
  return sys_error(code, text);
}

class SimVirtualDesktopManager final : public VirtualDesktopManager {
 public:
  Outcome<bool> is_on_current(WindowId w) override {
    auto found = window_of(w);
    if (!found)
      return Err{found.error()};
    return found->state->on_current_desktop(*found->window);
  }

  Outcome<Guid> desktop_of(WindowId w) override {
    auto found = window_of(w);
    if (!found)
      return Err{found.error()};
    return found->window->desktop.value_or(found->state->current_desktop);
  }

  Outcome<void> move(WindowId w, const Guid& desktop) override {
    auto found = window_of(w);
    if (!found)
      return Err{found.error()};
    if (found->window->pid != static_cast<uint32_t>(::getpid()))
      return hresult(win::kEAccessDenied, "Access is denied.");
    const WindowId root = found->window->id;
    return found->desktop->store().modify([&](DesktopEdit& edit) -> Outcome<void> {
      const auto& ids = edit.state.virtual_desktops;
      if (std::find(ids.begin(), ids.end(), desktop) == ids.end())
        return hresult(win::kEInvalidArg, "The parameter is incorrect.");
      SimWindow* window = edit.state.find(root);
      if (!window)
        return hresult(win::kHresultInvalidWindowHandle, "Invalid window handle.");
      window->desktop = desktop;
      edit.state.apply_virtual_desktops();
      return {};
    });
  }

 private:
  struct Found {
    SimDesktop* desktop;
    std::shared_ptr<const DesktopState> state;
    const SimWindow* window;  // the top-level window that holds the one asked about
  };

  static Outcome<Found> window_of(WindowId w) {
    auto* desktop = dynamic_cast<SimDesktop*>(&platform::desktop());
    if (!desktop)
      return hresult(static_cast<int32_t>(0x80004005), "Unspecified error");
    const WindowId root = desktop->root_of(w);
    auto state = desktop->store().state();
    const SimWindow* window = root ? state->find(root) : nullptr;
    if (!window)
      return hresult(win::kHresultInvalidWindowHandle, "Invalid window handle.");
    return Found{desktop, std::move(state), window};
  }
};

}  // namespace

Outcome<std::unique_ptr<VirtualDesktopManager>> SimVirtualDesktops::manager() {
  if (auto fault = take_fault(root_, "virtualdesktops.manager"))
    return hresult(fault->error.value_or(win::kRegdbEClassNotReg), "Class not registered");
  return std::unique_ptr<VirtualDesktopManager>(new SimVirtualDesktopManager);
}

}  // namespace kestrovan::platform::sim
