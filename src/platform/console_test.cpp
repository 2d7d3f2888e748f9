#include "platform/console.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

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

TEST(LinuxConsoleTest, ColourOnlyForATerminal) {
  linux_impl::LinuxConsole console;
  EXPECT_EQ(console.enable_vt_output(), isatty(STDOUT_FILENO) == 1);
}

}  // namespace
}  // namespace kestrovan::platform
