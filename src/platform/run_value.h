// The run-value family: the current user's autostart entry, the program's value under
// HKCU\Software\Microsoft\Windows\CurrentVersion\Run (REG_SZ, a Windows command line).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/outcome.h"

namespace kestrovan::platform {

class RunValue {
 public:
  virtual ~RunValue() = default;
  // The program's value; none when there is none or it cannot be read.
  virtual std::optional<std::string> read() = 0;
  virtual Outcome<> write(std::string_view command_line) = 0;
};

}  // namespace kestrovan::platform
