// The real text family installed for a test's scope (the only family the layout and the painter
// call), with helpers to paint a page.
#pragma once

#include <memory>

#include "platform/services.h"
#include "platform/text.h"

namespace kestrovan::ui {

class ScopedTextServices {
 public:
  ScopedTextServices() : scope_(make()) {}

 private:
  static std::unique_ptr<platform::Services> make() {
    auto services = std::make_unique<platform::Services>();
    services->text = platform::make_linux_text();
    return services;
  }
  platform::ScopedServices scope_;
};

}  // namespace kestrovan::ui
