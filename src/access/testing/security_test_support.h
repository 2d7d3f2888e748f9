// Helpers of the security library's tests: addresses from text and the outside programs that
// judge what the library makes (python3 modules, jq, argon2, sha256sum).
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "access/testing/audit_test_support.h"
#include "access/block_records.h"

namespace kestrovan::access::testing {

inline IpAddress ip(const char* text) {
  return boost::asio::ip::make_address(text);
}

struct PeerRun {
  int status = -1;  // the exit code; -1 when the program did not exit normally
  std::string out;  // its standard output
};

// Runs a shell command line and collects its standard output.
inline PeerRun run_peer(const std::string& command) {
  PeerRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr)
    return run;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
    run.out.append(buffer, n);
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Runs `script` with Debian's python3 (whose modules the tests use), its arguments after it.
inline PeerRun run_python(const std::filesystem::path& folder,
                          const std::string& script,
                          const std::string& arguments = "") {
  const std::filesystem::path file = folder / "peer.py";
  put(file, script);
  return run_peer("/usr/bin/python3 " + file.string() + " " + arguments);
}

}  // namespace kestrovan::access::testing
