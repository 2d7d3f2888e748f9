#include "apps/virtual_desktop.h"

#include <memory>

#include "base/log.h"
#include "platform/services.h"
#include "platform/virtual_desktops.h"

namespace kestrovan::apps {
namespace {

constexpr char kTarget[] = "kestrovan_streamer::apps";

// The calling thread's manager: made at the first query, kept for the thread's life; null when
// it could not be made (and never tried again).
platform::VirtualDesktopManager* thread_manager() {
  struct PerThread {
    bool tried = false;
    std::unique_ptr<platform::VirtualDesktopManager> manager;
  };
  thread_local PerThread slot;
  if (!slot.tried) {
    slot.tried = true;
    auto made = platform::virtual_desktops().manager();
    if (made) {
      slot.manager = std::move(made).value();
    } else {
      KLOG_DEBUG(kTarget, "no virtual desktop manager", {"error", made.error().text},
                 {"code", fmt::format("{:#x}", static_cast<uint32_t>(made.error().code))});
    }
  }
  return slot.manager.get();
}

template <class T>
VirtualDesktopResult<T> answer(platform::Outcome<T> outcome) {
  if (!outcome)
    return Err{VirtualDesktopError{outcome.error()}};
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(outcome).value();
}

Err<VirtualDesktopError> no_manager() {
  return Err{VirtualDesktopError{NoVirtualDesktopManager{}}};
}

}  // namespace

VirtualDesktopResult<bool> window_is_on_current_desktop(platform::WindowId w) {
  auto* manager = thread_manager();
  if (!manager)
    return no_manager();
  return answer(manager->is_on_current(w));
}

OnThisDesktop window_on_this_desktop(platform::WindowId w) {
  const auto on = window_is_on_current_desktop(w);
  if (!on)
    return OnThisDesktop::Unknown;
  return *on ? OnThisDesktop::Yes : OnThisDesktop::No;
}

VirtualDesktopResult<platform::Guid> window_desktop_id(platform::WindowId w) {
  auto* manager = thread_manager();
  if (!manager)
    return no_manager();
  return answer(manager->desktop_of(w));
}

VirtualDesktopResult<platform::Guid> foreground_desktop_id() {
  auto* manager = thread_manager();
  if (!manager)
    return no_manager();
  return answer(manager->desktop_of(platform::desktop().foreground()));
}

VirtualDesktopResult<void> move_window_to_desktop(platform::WindowId w, const platform::Guid& id) {
  auto* manager = thread_manager();
  if (!manager)
    return no_manager();
  return answer(manager->move(w, id));
}

}  // namespace kestrovan::apps
