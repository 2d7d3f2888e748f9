#include <execinfo.h>

#include <cstdio>
#include <cstdlib>

#include "platform/panic.h"

namespace kestrovan::platform {

void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

std::string capture_backtrace() {
  void* frames[64];
  int count = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, count);
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += "  ";
    out += std::to_string(i);
    out += ": ";
    out += names ? names[i] : "?";
    out += '\n';
  }
  std::free(names);
  return out;
}

}  // namespace kestrovan::platform
