// Running a program of the build as a user runs it from a shell: its standard output and error
// together, and its exit code.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <utility>

namespace kestrovan::app::testing {

// `program` is the path below the build folder (e.g. "src/app/kestrovan-streamer"); `args` are
// given to the shell as written. The exit code is -1 when the program did not exit by itself.
inline std::pair<int, std::string> run_built(const std::string& program, const std::string& args) {
  const std::string command =
      std::string(KESTROVAN_BINARY_DIR) + "/" + program + " " + args + " 2>&1";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe)
    return {-1, out};
  char block[4096];
  for (size_t n; (n = std::fread(block, 1, sizeof block, pipe)) > 0;)
    out.append(block, n);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

}  // namespace kestrovan::app::testing
