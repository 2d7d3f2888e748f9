#include "platform/sim/machine_root.h"

#include <cstdlib>

namespace kestrovan::platform::sim {

std::filesystem::path machine_root() {
  std::filesystem::path root;
  if (const char* env = std::getenv("KESTROVAN_SIM_ROOT"); env && *env) {
    root = env;
  } else if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) {
    root = std::filesystem::path(data) / "kestrovan" / "machine";
  } else {
    const char* home = std::getenv("HOME");
    root = std::filesystem::path(home && *home ? home : "/tmp") / ".local/share/kestrovan/machine";
  }
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  return root;
}

}  // namespace kestrovan::platform::sim
