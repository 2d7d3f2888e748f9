#include "platform/desktop.h"

#include <fmt/format.h>

namespace kestrovan::platform {

std::string window_hex(WindowId window) {
  return fmt::format("{:#x}", window);
}

}  // namespace kestrovan::platform
