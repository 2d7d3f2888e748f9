// The virtual-desktop family (IVirtualDesktopManager). A manager is made for one thread, on that
// thread (a COM object of its single-threaded apartment), and used there only; the program keeps
// one per thread. Desktops are named by GUIDs; a window on another desktop than the current one
// is cloaked by the shell (DWMWA_CLOAKED 2) and not drawn.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/desktop.h"
#include "platform/guid.h"
#include "platform/outcome.h"

namespace kestrovan::platform {

namespace win {
// HRESULTs the managers answer.
inline constexpr int32_t kHresultInvalidWindowHandle = static_cast<int32_t>(0x80070578);
inline constexpr int32_t kRegdbEClassNotReg = static_cast<int32_t>(0x80040154);
}  // namespace win

class VirtualDesktopManager {
 public:
  virtual ~VirtualDesktopManager() = default;
  // IsWindowOnCurrentVirtualDesktop.
  virtual Outcome<bool> is_on_current(WindowId w) = 0;
  // GetWindowDesktopId.
  virtual Outcome<Guid> desktop_of(WindowId w) = 0;
  // MoveWindowToDesktop; E_ACCESSDENIED for another process's window, E_INVALIDARG for a
  // desktop that does not exist.
  virtual Outcome<void> move(WindowId w, const Guid& desktop) = 0;
};

class VirtualDesktops {
 public:
  virtual ~VirtualDesktops() = default;
  // CoInitializeEx (apartment-threaded) and CoCreateInstance of the manager, for the calling
  // thread.
  virtual Outcome<std::unique_ptr<VirtualDesktopManager>> manager() = 0;
};

}  // namespace kestrovan::platform
