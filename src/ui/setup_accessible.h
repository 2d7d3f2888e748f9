// The setup window's accessible elements: the window itself (named with the page's heading), each
// text control (its text) and each owner-drawn button (its label, with the invoke pattern that
// clicks it). The providers live in a registry of the thread that shows the setup window; UI
// Automation clients reach them through WM_GETOBJECT and may keep them after the window is gone,
// when every call that needs the window answers "element not available".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ui.h"

namespace kestrovan::ui {

using platform::WindowId;

enum class ElementKind : uint8_t { Window = 0, Text = 1, Button = 2 };

// One provider: its fields never change after it is made, so its methods need no lock.
class AccessibleProvider final : public platform::AccessibleProvider {
 public:
  AccessibleProvider(WindowId window,
                     ElementKind kind,
                     std::string name,
                     int32_t button_id = 0,
                     WindowId parent = 0);
  platform::Outcome<std::string> name() const override;
  platform::Outcome<platform::AccessibleRole> role() const override;
  platform::Outcome<std::optional<bool>> keyboard_focusable() const override;
  // A button: WM_COMMAND to the parent with its id and its window, exactly what a click sends.
  platform::Outcome<void> invoke() const override;
  WindowId window() const { return window_; }

 private:
  bool window_gone() const;
  WindowId window_;
  ElementKind kind_;
  std::string name_;
  int32_t button_id_;
  WindowId parent_;
};

using ProviderRef = std::shared_ptr<AccessibleProvider>;

// Makes a provider with a copy of `name` and registers it for `window`, in place of any earlier
// one (which is released, not disconnected).
void accessible_provider_new(WindowId window,
                             ElementKind kind,
                             std::string_view name,
                             int32_t button_id = 0,
                             WindowId parent = 0);
ProviderRef uia_provider_for_window(WindowId window);
ProviderRef uia_provider_forget(WindowId window);
ProviderRef uia_provider_register(WindowId window, ProviderRef provider);
// On WM_DESTROY: out of the registry, clients told, the provider disconnected.
void accessible_provider_disconnect(WindowId window);
// WM_GETOBJECT: answered only for UiaRootObjectId (-25) when the window has a provider; none
// means the default handling.
std::optional<int64_t> answer_get_object(WindowId window, int64_t object_id);

}  // namespace kestrovan::ui
