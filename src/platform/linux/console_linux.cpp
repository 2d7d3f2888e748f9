// The console on Linux is the controlling terminal. Control events are the signals that stand for
// them: SIGINT (Ctrl+C), SIGQUIT (Ctrl+Break), SIGHUP (the terminal closed), SIGTERM (shutdown).
#include "platform/linux/console_linux.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace kestrovan::platform::linux_impl {
namespace {

// The tty_nr of a process (field 7 of /proc/PID/stat); 0 without a controlling terminal.
long tty_of(const std::filesystem::path& stat_path) {
  std::ifstream in(stat_path);
  std::string line;
  if (!std::getline(in, line))
    return -1;
  // The command name (field 2) is in parentheses and may hold spaces: read after the last ')'.
  auto close = line.rfind(')');
  if (close == std::string::npos)
    return -1;
  std::string rest = line.substr(close + 1);
  // Fields after ')': state ppid pgrp session tty_nr.
  long values[4] = {};
  size_t pos = 0;
  for (int field = 0; field < 5; ++field) {
    while (pos < rest.size() && rest[pos] == ' ')
      ++pos;
    size_t end = rest.find(' ', pos);
    if (end == std::string::npos)
      return -1;
    if (field > 0) {
      auto [p, ec] = std::from_chars(rest.data() + pos, rest.data() + end, values[field - 1]);
      if (ec != std::errc())
        return -1;
    }
    pos = end;
  }
  return values[3];
}

struct SignalEvent {
  int signo;
  uint32_t event;
};
constexpr SignalEvent kSignals[] = {
    {SIGINT, 0},   // Ctrl+C
    {SIGQUIT, 1},  // Ctrl+Break
    {SIGHUP, 2},   // close
    {SIGTERM, 6},  // shutdown
};

int g_signal_pipe[2] = {-1, -1};
std::mutex g_handler_mutex;
Console::ControlHandler g_handler;  // guarded by g_handler_mutex

void on_signal(int signo) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  [[maybe_unused]] ssize_t n = write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

// Runs the handler for each signal, then lets the default action (ending the process) follow.
void watch_signals() {
  for (;;) {
    unsigned char b = 0;
    ssize_t n = read(g_signal_pipe[0], &b, 1);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    int signo = b;
    uint32_t event = 3;
    for (const auto& s : kSignals)
      if (s.signo == signo)
        event = s.event;
    {
      std::lock_guard lock(g_handler_mutex);
      if (g_handler)
        g_handler(event);
    }
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigaction(signo, &dfl, nullptr);
    raise(signo);
  }
}

}  // namespace

uint32_t LinuxConsole::attached_process_count() {
  long own = tty_of("/proc/self/stat");
  if (own <= 0)
    return 0;
  uint32_t count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    if (tty_of(entry.path() / "stat") == own)
      ++count;
  }
  return count;
}

Outcome<> LinuxConsole::detach() {
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0)
    return Err{sys_error_from_errno(errno)};
  for (int fd = 0; fd <= 2; ++fd)
    if (isatty(fd))
      dup2(null_fd, fd);
  close(null_fd);
  return Ok{};
}

bool LinuxConsole::enable_vt_output() {
  return isatty(STDOUT_FILENO) == 1;
}

Outcome<std::string> LinuxConsole::read_line_no_echo() {
  termios old_mode{};
  bool terminal = tcgetattr(STDIN_FILENO, &old_mode) == 0;
  if (terminal) {
    termios quiet = old_mode;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  int err = 0;
  for (;;) {
    char c = 0;
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0 || c == '\n')
      break;
    line.push_back(c);
  }
  if (terminal)
    tcsetattr(STDIN_FILENO, TCSANOW, &old_mode);
  if (err != 0)
    return Err{sys_error_from_errno(err)};
  if (!line.empty() && line.back() == '\r')
    line.pop_back();
  return line;
}

Outcome<> LinuxConsole::on_control(ControlHandler handler) {
  static std::once_flag started;
  static int start_error = 0;
  std::call_once(started, [] {
    if (pipe2(g_signal_pipe, O_CLOEXEC) != 0) {
      start_error = errno;
      return;
    }
    std::thread(watch_signals).detach();
    struct sigaction act = {};
    act.sa_handler = on_signal;
    sigemptyset(&act.sa_mask);
    for (const auto& s : kSignals)
      sigaction(s.signo, &act, nullptr);
  });
  if (start_error != 0)
    return Err{sys_error_from_errno(start_error)};
  std::lock_guard lock(g_handler_mutex);
  g_handler = std::move(handler);
  return Ok{};
}

}  // namespace kestrovan::platform::linux_impl
