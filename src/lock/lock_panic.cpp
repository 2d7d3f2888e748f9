#include "lock/lock_panic.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "base/check.h"
#include "base/log.h"
#include "base/path_text.h"
#include "base/utf8.h"
#include "lock/lock_refusal.h"

namespace kestrovan::lock {
namespace {

// Set once, before the process starts its threads.
const char* g_role = "service";

void on_check_failure(const char* file, int line) {
  lock_panic(file, line, 0);
}

[[noreturn]] void on_uncaught() {
  // An exception leaving a thread carries no place of its own.
  lock_panic(nullptr, 0, 0);
}

}  // namespace

std::string_view panic_file_name(const char* path) {
  if (!path || !*path)
    return "unknown";
  const std::string_view text(path);
  const std::string_view name = file_name_of(text);
  if (name.empty() || !is_valid_utf8(name))
    return "unknown";
  return name;
}

void lock_panic(const char* file, int line, int column) {
  KLOG_ERROR(kLockBrokerTarget, "lock process panicked", {"role", std::string(g_role)},
             {"file", std::string(panic_file_name(file))}, {"line", line}, {"column", column});
  std::fflush(nullptr);
  std::_Exit(kLockPanicExitCode);
}

void install_lock_panic_hook(std::string_view role) {
  g_role = role == "helper" ? "helper" : "service";
  base::set_check_failure_hook(&on_check_failure);
  std::set_terminate(&on_uncaught);
}

}  // namespace kestrovan::lock
