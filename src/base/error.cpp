#include "base/error.h"

#include <cstdio>
#include <cstdlib>

#include "base/check.h"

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
void check_failed(const char* condition, const char* file, int line) noexcept {
  std::fprintf(stderr, "CHECK failed: %s at %s:%d\n", condition, file, line);
  std::fflush(stderr);
  std::abort();
}
}  // namespace base

}  // namespace kestrovan
