#include "base/error.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "base/check.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KESTROVAN_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESTROVAN_SANITIZED 1
#endif
#ifdef KESTROVAN_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

namespace kestrovan {

Error::Error(std::string message) {
  chain_.push_back(std::move(message));
}

Error& Error::with_context(std::string context) & {
  chain_.insert(chain_.begin(), std::move(context));
  return *this;
}

Error&& Error::with_context(std::string context) && {
  chain_.insert(chain_.begin(), std::move(context));
  return std::move(*this);
}

std::string Error::joined() const {
  std::string out;
  for (const auto& text : chain_) {
    if (!out.empty()) out += ": ";
    out += text;
  }
  return out;
}

namespace base {
namespace {
std::atomic<CheckFailureHook> g_check_failure_hook{nullptr};
}

void set_check_failure_hook(CheckFailureHook hook) noexcept {
  g_check_failure_hook.store(hook);
}

void check_failed(const char* condition, const char* file, int line) noexcept {
  std::fprintf(stderr, "CHECK failed: %s at %s:%d\n", condition, file, line);
  if (const CheckFailureHook hook = g_check_failure_hook.load())
    hook(file, line);
#ifdef KESTROVAN_SANITIZED
  // The tests' builds say where it was called from.
  __sanitizer_print_stack_trace();
#endif
  std::fflush(stderr);
  std::abort();
}
}  // namespace base

}  // namespace kestrovan
