#include "platform/console.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/linux/console_linux.h"

namespace kestrovan::platform {
namespace {

// The terminal closing (SIGHUP) is the console's close event: the handler sees event 2, then the
// default handling ends the process.
TEST(LinuxConsoleTest, ControlEventReachesTheHandlerAndThenEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        linux_impl::LinuxConsole console;
        auto registered = console.on_control([](uint32_t event) {
          std::fprintf(stderr, "control event %u\n", event);
          std::fflush(stderr);
        });
        if (!registered)
          std::_Exit(3);
        raise(SIGHUP);
        for (;;)
          pause();
      },
      ::testing::KilledBySignal(SIGHUP), "control event 2");
}

// A password typed on a terminal is read without being echoed back to it.
TEST(LinuxConsoleTest, LineFromATerminalIsReadWithoutEcho) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  const int saved_stdin = dup(STDIN_FILENO);
  ASSERT_EQ(dup2(slave, STDIN_FILENO), STDIN_FILENO);

  std::string echoed;
  std::thread typist([&] {
    // Type only once echo is off, as a person would after the prompt.
    for (;;) {
      termios mode{};
      tcgetattr(slave, &mode);
      if (!(mode.c_lflag & ECHO))
        break;
      std::this_thread::yield();
    }
    ASSERT_EQ(write(master, "s3cret\r\n", 8), 8);
  });
  linux_impl::LinuxConsole console;
  auto line = console.read_line_no_echo();
  typist.join();

  dup2(saved_stdin, STDIN_FILENO);
  close(saved_stdin);
  fcntl(master, F_SETFL, O_NONBLOCK);
  char buf[64];
  ssize_t n;
  while ((n = read(master, buf, sizeof buf)) > 0)
    echoed.append(buf, static_cast<size_t>(n));
  termios after{};
  tcgetattr(slave, &after);
  close(slave);
  close(master);

  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "s3cret");
  EXPECT_EQ(echoed.find("s3cret"), std::string::npos);
  EXPECT_TRUE(after.c_lflag & ECHO);  // the terminal's mode is restored
}

TEST(LinuxConsoleTest, ColourOnlyForATerminal) {
  linux_impl::LinuxConsole console;
  EXPECT_EQ(console.enable_vt_output(), isatty(STDOUT_FILENO) == 1);
}

}  // namespace
}  // namespace kestrovan::platform
