// The terminal counterpart of the console family.
#pragma once

#include "platform/console.h"

namespace kestrovan::platform::linux_impl {

class LinuxConsole final : public Console {
 public:
  uint32_t attached_process_count() override;
  Outcome<> detach() override;
  bool enable_vt_output() override;
  Outcome<std::string> read_line_no_echo() override;
  Outcome<> on_control(ControlHandler handler) override;
};

}  // namespace kestrovan::platform::linux_impl
