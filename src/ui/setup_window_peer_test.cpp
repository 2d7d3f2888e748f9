// The setup window in a real process of its own, driven from a shell with kestrovan-sim ui.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "platform/sim/sim_ui_commands.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::ui {
namespace {

using namespace std::chrono_literals;

// The asking program, its standard output in a file.
struct Asker {
  pid_t pid = -1;
  std::filesystem::path out;
  Asker(const std::filesystem::path& root, const char* what) : out(root / "asker.out") {
    pid = ::fork();
    if (pid == 0) {
      ::setenv("KESTROVAN_SIM_ROOT", root.c_str(), 1);
      ::setenv("KESTROVAN_LANG", "en", 1);
      FILE* f = std::freopen(out.c_str(), "w", stdout);
      (void)f;
      ::execl(KESTROVAN_SETUP_ASK, KESTROVAN_SETUP_ASK, what, nullptr);
      ::_exit(127);
    }
  }
  // Runs a kestrovan-sim ui command once the program's window answers; its exit code.
  int sim(const std::filesystem::path& root, const std::string& command) {
    const auto line = fmt::format("KESTROVAN_SIM_ROOT={} {} ui {} {}", root.string(),
                                  KESTROVAN_SIM_TOOL, pid, command);
    const auto until = std::chrono::steady_clock::now() + 20s;
    int code = -1;
    do {
      code = WEXITSTATUS(std::system((line + " 2>/dev/null").c_str()));
      if (code == 0)
        return 0;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < until);
    return code;
  }
  std::string finish() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    std::string text;
    if (FILE* f = std::fopen(out.c_str(), "r")) {
      char buf[256];
      while (std::fgets(buf, sizeof buf, f))
        text += buf;
      std::fclose(f);
    }
    return text;
  }
  ~Asker() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

TEST(SetupWindowPeer, AShellAnswersThePageOfAnotherProcess) {
  platform::sim::TestMachine m;
  struct Case {
    const char* page;
    std::vector<std::string> commands;
    const char* printed;
  } cases[] = {
      {"remove", {"key ENTER"}, "Yes\n"},
      {"remove", {"key ESCAPE"}, "No\n"},
      {"connect", {"key ENTER"}, "No\n"},
      {"remove", {"invoke Cancel"}, "No\n"},
      {"pin", {"type 301 135790", "type 302 135790", "key ENTER"}, "set\nYes\n"},
  };
  for (const auto& c : cases) {
    Asker asker(m.root(), c.page);
    for (const auto& command : c.commands)
      ASSERT_EQ(asker.sim(m.root(), command), 0) << c.page << ": " << command;
    EXPECT_EQ(asker.finish(), c.printed) << c.page;
  }
  // Nobody there: the tool says so.
  EXPECT_NE(WEXITSTATUS(std::system(fmt::format("KESTROVAN_SIM_ROOT={} {} ui 1 show 2>/dev/null",
                                                m.root().string(), KESTROVAN_SIM_TOOL)
                                        .c_str())),
            0);
}

}  // namespace
}  // namespace kestrovan::ui
