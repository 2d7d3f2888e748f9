// CHECK and DCHECK: programming errors end the process with the failed condition and its place.
// Outside input must never reach a CHECK; it gets a typed error instead.
#pragma once

namespace kestrovan::base {
[[noreturn]] void check_failed(const char* condition, const char* file, int line) noexcept;
// Called with the failed check's place before the process ends (a process's own panic report);
// it may end the process itself.
using CheckFailureHook = void (*)(const char* file, int line);
void set_check_failure_hook(CheckFailureHook hook) noexcept;
}  // namespace kestrovan::base

#define CHECK(condition)                                                    \
  do {                                                                      \
    if (!(condition)) [[unlikely]]                                          \
      ::kestrovan::base::check_failed(#condition, __FILE__, __LINE__);      \
  } while (false)

#ifdef NDEBUG
#define DCHECK(condition) \
  do {                    \
  } while (false && (condition))
#else
#define DCHECK(condition) CHECK(condition)
#endif

#define NOTREACHED() ::kestrovan::base::check_failed("unreachable", __FILE__, __LINE__)
