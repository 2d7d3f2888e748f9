// Processes on /proc: /proc/<pid>/stat gives the parent and the start time (clock ticks since
// boot, with the boot time from /proc/stat), the program file's name comes from the exe link
// when it can be read, else from the stat's command name. Children start with posix_spawn and are
// waited for through a pidfd.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "base/log.h"
#include "platform/clock.h"
#include "platform/command_line.h"
#include "platform/linux/exec_args_linux.h"
#include "platform/outcome.h"
#include "platform/processes.h"
#include "platform/services.h"

extern char** environ;

namespace kestrovan::platform {
namespace {

constexpr char kTarget[] = "kestrovan_streamer::platform::windows::process";
// Seconds from 1601-01-01 to 1970-01-01, and FILETIME units per second.
constexpr uint64_t kEpochDelta = 11'644'473'600ULL;
constexpr uint64_t kUnitsPerSecond = 10'000'000ULL;

struct Stat {
  std::string comm;
  char state = '?';  // 'Z' for an ended process that its parent has not collected yet
  uint32_t parent = 0;
  uint64_t start_ticks = 0;
};

std::optional<uint32_t> pid_of(const char* name) {
  uint32_t pid = 0;
  const char* end = name + std::strlen(name);
  auto [p, ec] = std::from_chars(name, end, pid);
  if (ec != std::errc() || p != end)
    return std::nullopt;
  return pid;
}

// "pid (comm) state ppid ... starttime(22) ..."; comm may hold blanks and parentheses, so the
// fields after it are read from the last ')'.
// One read of the whole file (a process listing reads one for every process): the process may end
// while it is read, and read() then fails with ESRCH.
std::optional<Stat> read_stat(uint32_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  // The file is one line of some 300 bytes; comm is at most 64.
  std::array<char, 1024> buffer;
  size_t length = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data() + length, buffer.size() - length);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    length += static_cast<size_t>(n);
    if (length == buffer.size())
      break;
  }
  ::close(fd);
  const std::string_view text(buffer.data(), length);
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return std::nullopt;
  Stat stat;
  stat.comm = std::string(text.substr(open + 1, close - open - 1));
  // Field 3 is the state; the parent is field 4 and the start time field 22.
  std::string_view rest = text.substr(close + 1);
  for (int index = 3; index <= 22; ++index) {
    const auto begin = rest.find_first_not_of(" \n");
    if (begin == std::string_view::npos)
      break;
    rest.remove_prefix(begin);
    const auto end = std::min(rest.find_first_of(" \n"), rest.size());
    const std::string_view field = rest.substr(0, end);
    if (index == 3)
      stat.state = field[0];
    if (index == 4)
      std::from_chars(field.data(), field.data() + field.size(), stat.parent);
    if (index == 22)
      std::from_chars(field.data(), field.data() + field.size(), stat.start_ticks);
    rest.remove_prefix(end);
  }
  return stat;
}

// An ended process that waits to be collected is in no snapshot, as on Windows, where a process
// that has exited is not listed while handles to it are open.
bool ended(const Stat& stat) {
  return stat.state == 'Z' || stat.state == 'X';
}

uint64_t boot_time_secs() {
  static const uint64_t btime = [] {
    std::ifstream in("/proc/stat");
    std::string key;
    uint64_t value = 0;
    while (in >> key) {
      if (key == "btime") {
        in >> value;
        return value;
      }
      in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return uint64_t{0};
  }();
  return btime;
}

uint64_t filetime_of(uint64_t start_ticks) {
  const long hz = sysconf(_SC_CLK_TCK);
  const uint64_t btime = boot_time_secs();
  if (hz <= 0 || btime == 0)
    return 0;
  const uint64_t whole = start_ticks / static_cast<uint64_t>(hz);
  const uint64_t part = start_ticks % static_cast<uint64_t>(hz);
  return (btime + whole + kEpochDelta) * kUnitsPerSecond +
         part * kUnitsPerSecond / static_cast<uint64_t>(hz);
}

// The exe link of a process; a replaced program file reads "<path> (deleted)".
std::optional<std::filesystem::path> exe_path(uint32_t pid) {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/%u/exe", pid);
  std::array<char, 4096> target;
  const ssize_t n = ::readlink(link, target.data(), target.size());
  if (n <= 0 || static_cast<size_t>(n) == target.size())
    return std::nullopt;
  std::string text(target.data(), static_cast<size_t>(n));
  if (!std::filesystem::path(text).has_filename())
    return std::nullopt;
  if (text.ends_with(" (deleted)"))
    text.resize(text.size() - std::string_view(" (deleted)").size());
  return std::filesystem::path(text);
}

std::string program_name(uint32_t pid, const std::string& comm) {
  if (auto exe = exe_path(pid))
    return exe->filename().string();
  return comm;
}

// The pids of one look at /proc, in the order the directory lists them; none when it cannot be
// read (logged).
std::optional<std::vector<uint32_t>> snapshot() {
  DIR* dir = opendir("/proc");
  if (!dir) {
    KLOG_WARN(kTarget, "could not list processes: " + sys_error_from_errno(errno).text);
    return std::nullopt;
  }
  std::vector<uint32_t> pids;
  while (const dirent* entry = readdir(dir)) {
    if (auto pid = pid_of(entry->d_name))
      pids.push_back(*pid);
  }
  closedir(dir);
  return pids;
}

// The code a Windows caller would see: the exit status, or 128 + the signal that ended it.
int32_t exit_code_of(int status) {
  if (WIFEXITED(status))
    return WEXITSTATUS(status);
  if (WIFSIGNALED(status))
    return 128 + WTERMSIG(status);
  return 1;
}

// poll()'s timeout: a wait longer than it can say is as good as forever.
int poll_ms(std::chrono::milliseconds timeout) {
  return static_cast<int>(std::clamp<int64_t>(timeout.count(), 0, INT32_MAX));
}

// Through syscall(): glibc 2.36's <sys/pidfd.h> has no C++ linkage guards.
int open_pidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

class LinuxChild final : public Child {
 public:
  // `input_fd`: the write end of a piped standard input; `gate`: the write end of a suspended
  // child's gate pipe. -1 for none.
  LinuxChild(pid_t pid, int input_fd, int gate = -1)
      : pid_(pid), pidfd_(open_pidfd(pid)), input_fd_(input_fd), gate_(gate) {}
  ~LinuxChild() override {
    close_input();
    if (!code_)
      (void)reap(WNOHANG);
    if (pidfd_ >= 0)
      ::close(pidfd_);
    if (gate_ >= 0)
      ::close(gate_);  // a child still held runs nothing: it ends at the gate's end
  }

  Outcome<> resume() override {
    if (gate_ < 0)
      return Ok{};
    const char go = 1;
    ssize_t n = 0;
    while ((n = ::write(gate_, &go, 1)) < 0 && errno == EINTR) {
    }
    const int err = errno;
    ::close(gate_);
    gate_ = -1;
    if (n != 1)
      return Err<SysError>{sys_error_from_errno(err)};
    return Ok{};
  }

  void close_input() override {
    if (input_fd_ >= 0)
      ::close(input_fd_);
    input_fd_ = -1;
  }

  uint32_t pid() const override { return static_cast<uint32_t>(pid_); }

  Outcome<std::optional<int32_t>> wait(std::chrono::milliseconds timeout) override {
    if (code_)
      return code_;
    if (timeout.count() > 0)
      wait_readable(timeout);
    return reap(WNOHANG);
  }

  Outcome<> terminate(int32_t code) override {
    if (code_)
      return Ok{};
    if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH)
      return Err<SysError>{sys_error_from_errno(errno)};
    auto ended = reap(0);
    if (!ended)
      return Err<SysError>{ended.error()};
    // Killed by us: it reports the code it was ended with, as TerminateProcess makes it.
    code_ = code;
    return Ok{};
  }

 private:
  // Until the child ends or `timeout` passes.
  void wait_readable(std::chrono::milliseconds timeout) {
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      while (::poll(&p, 1, poll_ms(timeout)) < 0 && errno == EINTR) {
      }
      return;
    }
    // Without pidfds (kernels before 5.3): look every 10 ms.
    for (auto left = timeout; left.count() > 0; left -= std::chrono::milliseconds(10)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG | WNOWAIT) == pid_)
        return;
      timespec step{0, 10'000'000};
      ::nanosleep(&step, nullptr);
    }
  }

  Outcome<std::optional<int32_t>> reap(int flags) {
    for (;;) {
      int status = 0;
      const pid_t got = ::waitpid(pid_, &status, flags);
      if (got == pid_) {
        code_ = exit_code_of(status);
        // Ended by its job: the code the job was terminated with.
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
          if (auto job_code = linux_impl::take_job_exit_code(pid_))
            code_ = *job_code;
        return code_;
      }
      if (got == 0)
        return std::optional<int32_t>();
      if (errno != EINTR)
        return Err<SysError>{sys_error_from_errno(errno)};
    }
  }

  pid_t pid_;
  int pidfd_;
  int input_fd_;                 // the write end of a piped standard input; -1 without one
  int gate_;                      // the write end of a suspended child's gate pipe; -1 once resumed
  std::optional<int32_t> code_;  // set once reaped
};

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

// A process opened by its id: waited for through its pidfd, which also pins it, so that the
// signal of terminate() cannot reach another process that took over the id.
class OpenedProcess final : public Child {
 public:
  OpenedProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ~OpenedProcess() override { ::close(pidfd_); }

  uint32_t pid() const override { return static_cast<uint32_t>(pid_); }

  Outcome<std::optional<int32_t>> wait(std::chrono::milliseconds timeout) override {
    pollfd p{pidfd_, POLLIN, 0};
    int ready = 0;
    while ((ready = ::poll(&p, 1, poll_ms(timeout))) < 0 && errno == EINTR) {
    }
    if (ready <= 0)
      return std::optional<int32_t>();
    // This process's own child tells its code (left for its own handle to collect); another
    // process's code is not known here.
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info,
                 WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid_)
      return std::optional<int32_t>(info.si_code == CLD_EXITED ? info.si_status
                                                               : 128 + info.si_status);
    return std::optional<int32_t>(0);
  }

  Outcome<> terminate(int32_t) override {
    if (::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) != 0 && errno != ESRCH)
      return Err<SysError>{sys_error_from_errno(errno)};
    (void)wait(std::chrono::milliseconds(1000));
    return Ok{};
  }

 private:
  pid_t pid_;
  int pidfd_;
};

// The child's environment: this process's, with the request's changes.
std::vector<std::string> child_environment(const std::vector<EnvChange>& changes) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    const bool changed = std::any_of(changes.begin(), changes.end(),
                                     [&](const EnvChange& c) { return c.name == name; });
    if (!changed)
      out.emplace_back(entry);
  }
  for (const auto& change : changes) {
    if (change.value)
      out.push_back(change.name + "=" + *change.value);
  }
  return out;
}

// What CreateProcess would answer before anything runs: a missing folder of the program (3), a
// missing program (2), a working folder that is not one (267, ERROR_DIRECTORY).
std::optional<SysError> check_before_start(const SpawnRequest& request) {
  std::error_code ec;
  const auto folder = request.application.parent_path();
  if (!folder.empty() && !std::filesystem::is_directory(folder, ec))
    return SysError{win::kPathNotFound, "The system cannot find the path specified."};
  if (!std::filesystem::exists(request.application, ec))
    return SysError{win::kFileNotFound, "The system cannot find the file specified."};
  if (request.cwd && !std::filesystem::is_directory(*request.cwd, ec))
    return SysError{267, "The directory name is invalid."};
  return std::nullopt;
}

// A start posix_spawn cannot make: held at a gate pipe until resume(), or ended by SIGKILL with
// the thread that started it. Everything the child does between fork and exec is
// async-signal-safe.
Outcome<std::unique_ptr<Child>> fork_child(const SpawnRequest& request,
                                           std::vector<char*>& argv,
                                           std::vector<char*>& envp) {
  int gate[2] = {-1, -1};
  if (request.suspended && ::pipe2(gate, O_CLOEXEC) != 0)
    return Err<SysError>{sys_error_from_errno(errno)};
  const pid_t parent = ::getpid();
  const std::string cwd = request.cwd ? request.cwd->string() : std::string();
  const bool null_std = request.std_handles == StdHandles::Null;
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    if (gate[0] >= 0) {
      ::close(gate[0]);
      ::close(gate[1]);
    }
    return Err<SysError>{sys_error_from_errno(err)};
  }
  if (pid == 0) {
    if (request.die_with_parent) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent)
        ::_exit(1);
    }
    if (request.breakaway)
      ::setsid();
    else if (request.new_process_group)
      ::setpgid(0, 0);
    struct sigaction act = {};
    act.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &act, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (null_std) {
      const int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd >= 0) {
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        if (null_fd > 2)
          ::close(null_fd);
      }
    }
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0)
      ::_exit(127);
    if (gate[0] >= 0) {
      ::close(gate[1]);
      char go = 0;
      ssize_t n = 0;
      while ((n = ::read(gate[0], &go, 1)) < 0 && errno == EINTR) {
      }
      if (n != 1)
        ::_exit(1);  // released without a resume
      ::close(gate[0]);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // Also here, so that the group exists once the start returns (a job adopts it).
  if (!request.breakaway && request.new_process_group)
    ::setpgid(pid, pid);
  if (gate[0] >= 0)
    ::close(gate[0]);
  return std::unique_ptr<Child>(std::make_unique<LinuxChild>(pid, -1, gate[1]));
}

Outcome<std::unique_ptr<Child>> spawn_child(const SpawnRequest& request) {
  if (auto refused = check_before_start(request))
    return Err<SysError>{*refused};
  std::vector<std::string> args = request.args;
  if (request.command_line) {
    args = split_command_line(*request.command_line);
    if (!args.empty())
      args.erase(args.begin());  // the program's own name
  }
  std::vector<std::string> argv_text = linux_impl::program_argv(request.application, args);
  std::vector<char*> argv = linux_impl::c_string_array(argv_text);
  std::vector<std::string> env_text = child_environment(request.environment);
  std::vector<char*> envp = linux_impl::c_string_array(env_text);
  if ((request.suspended || request.die_with_parent) && !request.output_file)
    return fork_child(request, argv, envp);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (request.output_file) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, request.output_file->c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2,
                                     request.error_file ? request.error_file->c_str() : "/dev/null",
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  } else if (request.std_handles == StdHandles::Null) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  int input_pipe[2] = {-1, -1};
  if (request.std_handles == StdHandles::PipedInput) {
    if (::pipe2(input_pipe, O_CLOEXEC) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      return Err<SysError>{sys_error_from_errno(errno)};
    }
    posix_spawn_file_actions_adddup2(&actions, input_pipe[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (request.cwd)
    posix_spawn_file_actions_addchdir_np(&actions, request.cwd->c_str());
  // The host ignores SIGPIPE (platform/host); a child gets the default, as on Windows, where no
  // such inheritance exists. no_window, new_console and detached need nothing: nothing here
  // opens console windows. A new process group is one a job can adopt (jobs_linux.cpp), with
  // everything started in it later; a breakaway child gets a session of its own, so that it is
  // in no job's group.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (request.breakaway) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (request.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = 0;
  const int err =
      posix_spawn(&pid, argv_text[0].c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (input_pipe[0] >= 0)
    ::close(input_pipe[0]);
  if (err != 0 && input_pipe[1] >= 0)
    ::close(input_pipe[1]);
  if (err == ENOEXEC)
    return sys_error(win::kBadExeFormat, "%1 is not a valid Win32 application.");
  if (err != 0)
    return Err<SysError>{sys_error_from_errno(err)};
  return std::unique_ptr<Child>(std::make_unique<LinuxChild>(pid, input_pipe[1]));
}

class LinuxProcesses final : public Processes {
 public:
  std::vector<ProcessEntry> list_processes() override {
    std::vector<ProcessEntry> out;
    for (const uint32_t pid : snapshot().value_or(std::vector<uint32_t>{})) {
      const auto stat = read_stat(pid);
      if (!stat || ended(*stat))
        continue;  // ended since the listing
      out.push_back(
          {program_name(pid, stat->comm), filetime_of(stat->start_ticks), pid, stat->parent});
    }
    return out;
  }

  std::vector<ProcessEntry> child_processes(uint32_t parent) override {
    std::vector<ProcessEntry> out;
    for (const uint32_t pid : snapshot().value_or(std::vector<uint32_t>{})) {
      const auto stat = read_stat(pid);
      if (!stat || ended(*stat) || stat->parent != parent)
        continue;
      out.push_back({program_name(pid, stat->comm), filetime_of(stat->start_ticks), pid, parent});
    }
    return out;
  }

  std::vector<ParentPair> process_parent_pairs() override {
    std::vector<ParentPair> out;
    for (const uint32_t pid : snapshot().value_or(std::vector<uint32_t>{})) {
      if (const auto stat = read_stat(pid); stat && !ended(*stat))
        out.emplace_back(pid, stat->parent);
    }
    return out;
  }

  uint64_t process_start_time(uint32_t pid) override {
    if (pid == 0)
      return 0;
    const auto stat = read_stat(pid);
    return stat ? filetime_of(stat->start_ticks) : 0;
  }

  // Start times count whole clock ticks since boot on a boot time of whole seconds: now is read
  // the same way, so a later start is never below it.
  uint64_t start_time_now() override {
    const long hz = sysconf(_SC_CLK_TCK);
    timespec since_boot{};
    if (hz <= 0 || clock_gettime(CLOCK_BOOTTIME, &since_boot) != 0)
      return Processes::start_time_now();
    const uint64_t ticks =
        static_cast<uint64_t>(since_boot.tv_sec) * static_cast<uint64_t>(hz) +
        static_cast<uint64_t>(since_boot.tv_nsec) * static_cast<uint64_t>(hz) / 1'000'000'000u;
    return filetime_of(ticks);
  }

  std::optional<std::string> image_path(uint32_t pid) override {
    if (pid == 0)
      return std::nullopt;
    auto exe = exe_path(pid);
    if (!exe)
      return std::nullopt;
    return exe->string();
  }

  Outcome<std::unique_ptr<Child>> spawn(const SpawnRequest& request) override {
    return spawn_child(request);
  }

  Outcome<std::unique_ptr<Child>> open(uint32_t pid) override {
    const int fd = pid == 0 ? -1 : open_pidfd(static_cast<pid_t>(pid));
    if (fd < 0) {
      if (pid == 0 || errno == ESRCH || errno == EINVAL)
        return sys_error(87, "The parameter is incorrect.");
      return Err<SysError>{sys_error_from_errno(errno)};
    }
    const auto stat = read_stat(pid);
    if (!stat || ended(*stat)) {
      ::close(fd);
      return sys_error(87, "The parameter is incorrect.");
    }
    return std::unique_ptr<Child>(std::make_unique<OpenedProcess>(static_cast<pid_t>(pid), fd));
  }

  Outcome<std::string> app_user_model_id(uint32_t pid) override {
    if (pid == 0 || !read_stat(pid))
      return sys_error(87, "The parameter is incorrect.");
    return sys_error(win::kAppModelNoApplication, "The process has no package identity.");
  }

  uint32_t self() override { return static_cast<uint32_t>(::getpid()); }
};

}  // namespace

uint64_t Processes::start_time_now() {
  return clock().filetime_now();
}

Outcome<std::unique_ptr<Child>> Processes::open(uint32_t) {
  return sys_error(win::kAccessDenied, "Access is denied.");
}

Outcome<std::unique_ptr<Child>> Processes::open_to_end(uint32_t pid) {
  return open(pid);
}

std::unique_ptr<Processes> make_linux_processes() {
  return std::make_unique<LinuxProcesses>();
}

}  // namespace kestrovan::platform
