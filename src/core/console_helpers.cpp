#include "core/console_helpers.h"

#include "platform/console.h"
#include "platform/services.h"

namespace kestrovan::core {

void free_console_if_alone() {
  auto& console = platform::console();
  if (console.attached_process_count() == 1)
    (void)console.detach();
}

bool enable_virtual_terminal_output() {
  return platform::console().enable_vt_output();
}

}  // namespace kestrovan::core
