// Standard input on Linux: file descriptor 0.
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/standard_input.h"

namespace kestrovan::platform {
namespace {

class LinuxStandardInput final : public StandardInput {
 public:
  bool is_terminal() override { return isatty(0) == 1; }

  // Reads byte by byte so that nothing after the line is taken from a shared pipe.
  Outcome<std::optional<std::string>> read_line() override {
    std::string line;
    bool any = false;
    for (;;) {
      char c = 0;
      const ssize_t n = ::read(0, &c, 1);
      if (n < 0) {
        if (errno == EINTR)
          continue;
        return Err<SysError>{sys_error_from_errno(errno)};
      }
      if (n == 0)
        break;
      any = true;
      if (c == '\n')
        return std::optional<std::string>(std::move(line));
      line.push_back(c);
    }
    if (!any)
      return std::optional<std::string>();
    return std::optional<std::string>(std::move(line));
  }
};

}  // namespace

std::unique_ptr<StandardInput> make_linux_standard_input() {
  return std::make_unique<LinuxStandardInput>();
}

}  // namespace kestrovan::platform
