// The end of a process by a programming error found at run time, and the stack trace that the
// panic hook logs.
#pragma once

#include <string>
#include <string_view>

namespace kestrovan::platform {

// Writes `message` and a line feed to standard error and ends the process abnormally.
[[noreturn]] void fatal(std::string_view message);

// The calling thread's stack as text, one frame per line.
std::string capture_backtrace();

}  // namespace kestrovan::platform
