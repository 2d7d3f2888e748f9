// Tests of the install folder: a scratch folder, whole-file reads and writes, executable scripts
// that stand in for programs, and the tools a test needs.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "platform/sim/testing/test_programs.h"

namespace kestrovan::install::testing {

// The simulated machine's user.
inline constexpr char kUserSid[] = "S-1-5-21-1000000001-2000000002-3000000003-1001";

// A fresh folder under the temporary folder, removed with its content at the end of the scope.
class ScratchFolder {
 public:
  ScratchFolder() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("kestrovan-install-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// An executable shell script at `path` with `body` after its "#!/bin/sh" line.
inline void write_script(const std::filesystem::path& path, std::string_view body) {
  write_text(path, "#!/bin/sh\n" + std::string(body) + "\n");
  ::chmod(path.c_str(), 0755);
}

// A tool the test needs: present, else false (and a failure in CI, where it is installed).
inline bool tool_present(const char* name) {
  if (std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0)
    return true;
  if (std::getenv("CI"))
    ADD_FAILURE() << name << " is missing (tools/apt-packages.d/install.txt)";
  return false;
}

using platform::sim::shell_quoted;

}  // namespace kestrovan::install::testing
