// Real peers for the lock pipe tests: the platform's pipes family on a fresh folder with the real
// clock, and Debian's python3 as a foreign pipe server, as a sender of handles messages and as a
// judge of pipe names.
#pragma once

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/clock.h"
#include "platform/pipes.h"
#include "platform/services.h"

namespace kestrovan::lock::testing {

// The pipes family under a temporary folder, the real clock, for the scope.
class PipesScope {
 public:
  PipesScope() : folder_(make_folder()), scope_(services_for(folder_)) {}
  ~PipesScope() {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  const std::filesystem::path& folder() const { return folder_; }
  // The socket file of a pipe name.
  std::filesystem::path socket_of(std::string_view name) const {
    return folder_ / std::string(name.substr(std::string_view(R"(\\.\pipe\)").size()));
  }

 private:
  static std::filesystem::path make_folder() {
    std::string templ = (std::filesystem::temp_directory_path() / "kestrovan-lock-XXXXXX").string();
    const char* made = ::mkdtemp(templ.data());
    std::filesystem::path folder = made ? made : templ;
    // Searchable by everyone, so that only a socket's own mode decides who may open it.
    std::filesystem::permissions(folder, std::filesystem::perms(0755));
    return folder;
  }
  static std::unique_ptr<platform::Services> services_for(const std::filesystem::path& folder) {
    auto s = std::make_unique<platform::Services>();
    s->clock = std::make_unique<platform::RealClock>();
    s->pipes = platform::make_linux_pipes(folder);
    return s;
  }
  std::filesystem::path folder_;
  platform::ScopedServices scope_;
};

// A python3 program running while this lives; its first line of output is waited for.
class PythonPeer {
 public:
  PythonPeer(const std::filesystem::path& folder,
             const std::string& script,
             const std::string& arguments) {
    const auto file = folder / "peer.py";
    std::ofstream(file) << script;
    pipe_ = ::popen(("/usr/bin/python3 " + file.string() + " " + arguments).c_str(), "r");
    if (pipe_) {
      char line[256] = {};
      if (::fgets(line, sizeof line, pipe_))
        first_line_ = line;
    }
  }
  ~PythonPeer() { finish(); }
  const std::string& first_line() const { return first_line_; }
  // Waits for the program's end: its exit code.
  int finish() {
    if (!pipe_)
      return exit_code_;
    const int status = ::pclose(pipe_);
    pipe_ = nullptr;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exit_code_;
  }

 private:
  FILE* pipe_ = nullptr;
  std::string first_line_;
  int exit_code_ = -1;
};

// Runs a shell command: its exit code and its output.
inline std::pair<int, std::string> run_command(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p)
    return {-1, out};
  char buffer[512];
  while (size_t n = ::fread(buffer, 1, sizeof buffer, p))
    out.append(buffer, n);
  const int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

}  // namespace kestrovan::lock::testing
