// The standard-input family: whether standard input is an interactive terminal, and reading one
// line from it (for console questions and a password piped in by a script).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/outcome.h"

namespace kestrovan::platform {

class StandardInput {
 public:
  virtual ~StandardInput() = default;
  // True when standard input is a console (terminal) a person can type into.
  virtual bool is_terminal() = 0;
  // One line without its line feed (a carriage return before it stays); none at the end of input.
  virtual Outcome<std::optional<std::string>> read_line() = 0;
};

// The Linux counterpart: file descriptor 0.
std::unique_ptr<StandardInput> make_linux_standard_input();

}  // namespace kestrovan::platform
