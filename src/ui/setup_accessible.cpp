#include "ui/setup_accessible.h"

#include <map>

#include "platform/services.h"

namespace kestrovan::ui {
namespace {

// The providers of the windows of this thread's setup window.
std::map<WindowId, ProviderRef>& sa_provider_registry() {
  thread_local std::map<WindowId, ProviderRef> registry;
  return registry;
}

platform::SysError sa_element_not_available() {
  return {platform::win::kUiaElementNotAvailable, "element not available"};
}

}  // namespace

AccessibleProvider::AccessibleProvider(WindowId window,
                                       ElementKind kind,
                                       std::string name,
                                       int32_t button_id,
                                       WindowId parent)
    : window_(window),
      kind_(kind),
      name_(std::move(name)),
      button_id_(button_id),
      parent_(parent) {}

bool AccessibleProvider::window_gone() const {
  return !platform::ui().is_window(window_);
}

platform::Outcome<std::string> AccessibleProvider::name() const {
  if (window_gone())
    return Err{sa_element_not_available()};
  return name_;
}

platform::Outcome<platform::AccessibleRole> AccessibleProvider::role() const {
  if (window_gone())
    return Err{sa_element_not_available()};
  switch (kind_) {
    case ElementKind::Text:
      return platform::AccessibleRole::Text;
    case ElementKind::Button:
      return platform::AccessibleRole::Button;
    case ElementKind::Window:
      break;
  }
  return platform::AccessibleRole::Window;
}

platform::Outcome<std::optional<bool>> AccessibleProvider::keyboard_focusable() const {
  if (window_gone())
    return Err{sa_element_not_available()};
  if (kind_ == ElementKind::Text)
    return std::optional<bool>(false);
  return std::optional<bool>();
}

platform::Outcome<void> AccessibleProvider::invoke() const {
  if (window_gone())
    return Err{sa_element_not_available()};
  if (kind_ != ElementKind::Button)
    return {};
  return platform::ui().post(parent_, platform::win::kWmCommand, static_cast<uint32_t>(button_id_),
                             static_cast<int64_t>(window_));
}

void accessible_provider_new(WindowId window,
                             ElementKind kind,
                             std::string_view name,
                             int32_t button_id,
                             WindowId parent) {
  (void)uia_provider_register(window, std::make_shared<AccessibleProvider>(
                                          window, kind, std::string(name), button_id, parent));
}

ProviderRef uia_provider_for_window(WindowId window) {
  auto& registry = sa_provider_registry();
  auto it = registry.find(window);
  return it == registry.end() ? nullptr : it->second;
}

ProviderRef uia_provider_forget(WindowId window) {
  auto& registry = sa_provider_registry();
  auto it = registry.find(window);
  if (it == registry.end())
    return nullptr;
  ProviderRef out = std::move(it->second);
  registry.erase(it);
  return out;
}

ProviderRef uia_provider_register(WindowId window, ProviderRef provider) {
  auto& slot = sa_provider_registry()[window];
  return std::exchange(slot, std::move(provider));
}

void accessible_provider_disconnect(WindowId window) {
  ProviderRef provider = uia_provider_forget(window);
  if (!provider)
    return;
  auto& ui = platform::ui();
  ui.return_element(window, nullptr);
  ui.disconnect_element(provider);
}

std::optional<int64_t> answer_get_object(WindowId window, int64_t object_id) {
  if (object_id != platform::win::kUiaRootObjectId)
    return std::nullopt;
  ProviderRef provider = uia_provider_for_window(window);
  if (!provider)
    return std::nullopt;
  platform::ui().return_element(window, provider);
  return 1;
}

}  // namespace kestrovan::ui
