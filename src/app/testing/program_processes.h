// Processes of the build's programs as the program tests start them and find them again: a start
// with its standard input from /dev/null and environment variables of its own, and the processes
// that run a program file (or any under a folder).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace kestrovan::app::testing {

// Starts `args[0]` with `args` as its argument list, nothing to read on its standard input, this
// process's environment with `env` set in it (names already there take the given values); this
// process's own environment does not change. Returns the pid (0 when it did not start, which also
// fails the test).
inline pid_t start_program(std::vector<std::string> args,
                           const std::vector<std::pair<std::string, std::string>>& env = {}) {
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const auto& [name, value] : env)
      replaced = replaced || entry.starts_with(name + "=");
    if (!replaced)
      entries.push_back(entry);
  }
  for (const auto& [name, value] : env)
    entries.push_back(name + "=" + value);
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : entries)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0) << args[0];
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The pids of the processes whose program file is `path`, or lies under it.
inline std::vector<pid_t> processes_of(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  const std::string under = path.string() + "/";
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::error_code link_ec;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", link_ec);
    if (!link_ec && (exe == path || exe.string().starts_with(under)))
      found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

}  // namespace kestrovan::app::testing
