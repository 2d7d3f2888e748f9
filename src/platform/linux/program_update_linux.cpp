// Replacing the running program on Linux: /proc/self/exe, posix_spawn of a detached child
// (a new session, so it outlives this process), rename(2).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/linux/exec_args_linux.h"
#include "platform/program_update.h"

extern char** environ;

namespace kestrovan::platform {
namespace {

class LinuxStartedProgram final : public StartedProgram {
 public:
  explicit LinuxStartedProgram(pid_t pid) : pid_(pid) {}
  ~LinuxStartedProgram() override {
    // Reaps it if it has ended; a running child is left to run on its own.
    if (!ended_)
      (void)waitpid(pid_, nullptr, WNOHANG);
  }
  bool running() override {
    if (ended_)
      return false;
    int status = 0;
    const pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == pid_ || (got < 0 && errno == ECHILD))
      ended_ = true;
    return !ended_;
  }
  void end_and_wait() override {
    if (ended_)
      return;
    (void)kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    ended_ = true;
  }

 private:
  pid_t pid_;
  bool ended_ = false;
};

class LinuxProgramUpdate final : public ProgramUpdate {
 public:
  Outcome<std::filesystem::path> own_program() override {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
      return Err<SysError>{sys_error_from_errno(ec.value())};
    return path;
  }

  Outcome<std::unique_ptr<StartedProgram>> start(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args,
                                                 const std::string& env_name,
                                                 const std::string& env_value) override {
    std::vector<std::string> env_text;
    const std::string prefix = env_name + "=";
    for (char** e = environ; e && *e; ++e) {
      if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0)
        env_text.emplace_back(*e);
    }
    env_text.push_back(prefix + env_value);
    std::vector<char*> envp = linux_impl::c_string_array(env_text);
    std::vector<std::string> argv_text = linux_impl::program_argv(program, args);
    std::vector<char*> argv = linux_impl::c_string_array(argv_text);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    const int rc =
        posix_spawn(&pid, argv_text[0].c_str(), nullptr, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
      return Err<SysError>{sys_error_from_errno(rc)};
    return std::unique_ptr<StartedProgram>(std::make_unique<LinuxStartedProgram>(pid));
  }

  Outcome<> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0)
      return Err<SysError>{sys_error_from_errno(errno)};
    return {};
  }

  [[noreturn]] void exit_process(int code) override {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
  }
};

}  // namespace

std::unique_ptr<ProgramUpdate> make_linux_program_update() {
  return std::make_unique<LinuxProgramUpdate>();
}

}  // namespace kestrovan::platform
