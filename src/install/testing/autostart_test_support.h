// Tests of the autostart steps: the program's folders taken from the simulated machine (as the
// program's main sets them up) for the scope, and program files with a PE header.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "install/testing/install_test_support.h"
#include "platform/program_update.h"
#include "platform/sim/testing/program_at.h"
#include "state/config_paths.h"

namespace kestrovan::install::testing {

// The configuration folders, ProgramData and the user's SID from the platform's machine.
class PlatformPathFactsScope {
 public:
  PlatformPathFactsScope()
      : previous_(state::install_path_facts(state::make_platform_path_facts())) {}
  ~PlatformPathFactsScope() { state::install_path_facts(std::move(previous_)); }
  PlatformPathFactsScope(const PlatformPathFactsScope&) = delete;
  PlatformPathFactsScope& operator=(const PlatformPathFactsScope&) = delete;

 private:
  std::unique_ptr<state::PathFacts> previous_;
};

// A program file whose PE header names `subsystem` (2 a window program, 3 a console one).
inline void write_pe_program(const std::filesystem::path& path, uint16_t subsystem) {
  std::string bytes(0x40 + 0x5e, '\0');
  bytes[0] = 'M';
  bytes[1] = 'Z';
  bytes[0x3c] = 0x40;
  bytes.replace(0x40, 4, std::string("PE\0\0", 4));
  bytes[0x40 + 0x5c] = static_cast<char>(subsystem & 0xff);
  bytes[0x40 + 0x5d] = static_cast<char>(subsystem >> 8);
  write_text(path, bytes);
}

// The running program is `program`: copies of it that a step stops are the test's, never this
// test program's siblings.
using RunningProgramAt = platform::sim::ProgramAt;

}  // namespace kestrovan::install::testing
