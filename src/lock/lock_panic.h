// The lock processes' panic report: a failed check or an exception that leaves a thread of the
// lock service or the lock helper logs "lock process panicked" with the process's role and the
// place (never the message), and the process ends at once with exit code 101.
#pragma once

#include <string_view>

namespace kestrovan::lock {

inline constexpr int kLockPanicExitCode = 101;

// Installs the report for the process; `role` is "service" or "helper".
void install_lock_panic_hook(std::string_view role);
// The last component of a source path, or "unknown" when it has none or is not valid text.
std::string_view panic_file_name(const char* path);
// Logs the report and ends the process (exit code 101).
[[noreturn]] void lock_panic(const char* file, int line, int column);

}  // namespace kestrovan::lock
