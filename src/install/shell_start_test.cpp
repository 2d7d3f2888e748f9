#include "apps/shell_start.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "base/testing/recorded_log_test_support.h"
#include "install/command_lines.h"
#include "install/testing/install_test_support.h"
#include "platform/services.h"
#include "platform/sim/testing/testing.h"
#include "platform/tokens.h"

namespace kestrovan::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using namespace apps;
using testing::kUserSid;
using testing::read_text;
using testing::shell_quoted;
using testing::write_script;

constexpr uint32_t kShell = 0x40000000;  // the machine's phantom explorer.exe

class ShellStartTest : public ::testing::Test {
 protected:
  // A token overlay for a process (processes.json).
  void overlay(uint32_t pid, const json& token) {
    auto processes = m.read_json("processes.json");
    processes["overlays"].push_back({{"pid", pid}, {"token", token}});
    m.write_json("processes.json", processes);
  }
  void streamer_runs_elevated() {
    overlay(static_cast<uint32_t>(::getpid()), {{"elevation", "full"}});
  }
  void close_the_shell_window() {
    auto& desktop = platform::desktop();
    for (const auto w : desktop.top_level_windows().windows) {
      const auto facts = desktop.facts(w);
      if (facts && facts->cls == "Progman")
        m.window(w).close();
    }
  }
  std::string error_text(const Result<ShellProcess, Error>& shell) {
    return shell ? std::string("a shell") : shell.error().joined();
  }

  platform::sim::TestMachine m;
};

TEST_F(ShellStartTest, TheShellAndWhyItCannotBeUsed) {
  const auto shell = shell_process_token();
  ASSERT_TRUE(shell) << shell.error().joined();
  EXPECT_EQ(shell->pid, kShell);
  const auto token = token_user_sid(kShell);
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, (TokenFacts{kUserSid, 1, false}));

  const struct {
    json token;
    std::string refusal;
  } cases[] = {
      {{{"session", 2}}, "the shell (pid 1073741824) is in session 2, not this one (1)"},
      {{{"user_sid", "S-1-5-21-1-2-3-1005"}}, "the shell (pid 1073741824) runs as another user"},
      {{{"elevation", "full"}},
       "the shell (pid 1073741824) runs elevated itself: there is no ordinary token to start with"},
  };
  const auto plain = m.read_json("processes.json");
  for (const auto& c : cases) {
    m.write_json("processes.json", plain);
    overlay(kShell, c.token);
    EXPECT_EQ(error_text(shell_process_token()), c.refusal);
  }
  m.write_json("processes.json", plain);
  close_the_shell_window();
  EXPECT_EQ(error_text(shell_process_token()),
            "no shell window: Explorer is not running in this session");
  const auto call = shell_execute_via_explorer(m.root() / "x.exe", "", std::nullopt);
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().chain().front(), "no shell windows (Explorer)");
}

// An elevated streamer starts a program under the shell: it runs with the shell's ordinary
// token, the shell as its parent.
TEST_F(ShellStartTest, StartedUnderTheShellWithItsIdentity) {
  streamer_runs_elevated();
  ASSERT_TRUE(platform::tokens().self_facts()->elevation == platform::Elevation::Full);
  const auto app = m.sim_app("Program Files/Acme/App.exe", {{"steps", json::array()}});
  const auto shell = shell_process_token();
  ASSERT_TRUE(shell) << shell.error().joined();
  auto started = spawn_under_shell(*shell, app.path, command_line_text(app.path.string(), {}),
                                   std::nullopt, creation::kNewProcessGroup);
  ASSERT_TRUE(started) << started.error().joined();
  const auto facts = platform::tokens().facts(started->pid);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->elevation, platform::Elevation::Limited);
  EXPECT_EQ(facts->user_sid, kUserSid);
  bool listed = false;
  for (const auto& child : platform::processes().child_processes(kShell))
    listed = listed || child.pid == started->pid;
  EXPECT_TRUE(listed);
  EXPECT_TRUE(started->child->terminate(1));

  const auto missing =
      spawn_under_shell(*shell, m.root() / "none.exe", "none.exe", std::nullopt, 0);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().joined().find("(os error 2)"), std::string::npos);
}

// The shell starts the program and the watcher finds its process, passing over an instance that
// ran under the shell before.
TEST_F(ShellStartTest, TheShellsStartIsFound) {
  const auto app = m.sim_app("Program Files/Acme/App.exe", {{"steps", json::array()}});
  const auto shell = shell_process_token();
  ASSERT_TRUE(shell) << shell.error().joined();
  auto earlier = spawn_under_shell(*shell, app.path, command_line_text(app.path.string(), {}),
                                   std::nullopt, 0);
  ASSERT_TRUE(earlier);

  auto start = start_unelevated_watched(*shell, app.path, "--from-shell", app.path.parent_path());
  auto* found = std::get_if<StartedProcess>(&start);
  ASSERT_NE(found, nullptr) << (std::holds_alternative<Error>(start)
                                    ? std::get<Error>(start).joined()
                                    : std::string("handed over"));
  EXPECT_NE(found->pid, earlier->pid);
  EXPECT_EQ(platform::processes().image_path(found->pid), app.windows_path);
  const auto state = found->child->wait(0ms);
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->has_value());
  EXPECT_TRUE(found->child->terminate(1));
  EXPECT_TRUE(earlier->child->terminate(1));
}

// A launcher hands over and ends: no process of it is found within the 5 s.
TEST_F(ShellStartTest, ALauncherThatHandsOver) {
  const auto launcher = m.drive_folder("Program Files/Game") / "Launcher.exe";
  write_script(launcher, "exit 0");
  const auto shell = shell_process_token();
  ASSERT_TRUE(shell);
  RecordedLog log;
  const auto before = std::chrono::steady_clock::now();
  const auto start = start_unelevated_watched(*shell, launcher, "", std::nullopt);
  EXPECT_TRUE(std::holds_alternative<HandedOver>(start));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 5s);
  const auto handed = log.with_message(
      "the shell started it, and its process ended before it was found: taken as a launcher that "
      "handed over");
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].field("program"), launcher.string());
}

TEST_F(ShellStartTest, StartsThatFail) {
  const auto shell = shell_process_token();
  ASSERT_TRUE(shell);
  const auto folder = m.drive_folder("Program Files/Folder.exe");
  const auto error_of = [](const ShellStart& s) {
    return std::holds_alternative<Error>(s) ? std::get<Error>(s).joined() : std::string("started");
  };
  EXPECT_EQ(error_of(start_unelevated_watched(*shell, folder, "", std::nullopt)),
            folder.string() + " is not a file");
  EXPECT_EQ(error_of(start_unelevated_watched(*shell, "/", "", std::nullopt)),
            "the program has no file name");

  const auto app = m.sim_app("Program Files/Acme/App.exe", {{"steps", json::array()}});
  m.fault({.point = "shell.explorer", .error = 5u, .times = 1});
  const auto refused = start_unelevated_watched(*shell, app.path, "", std::nullopt);
  ASSERT_TRUE(std::holds_alternative<Error>(refused));
  EXPECT_EQ(std::get<Error>(refused).chain().front(), "the shell would not start it");
}

// Explorer opens the web console under the shell; a double quote in the address reaches it as
// %22.
TEST_F(ShellStartTest, WebConsoleThroughExplorerUnderTheShell) {
  ::unsetenv("SystemRoot");
  const auto explorer = m.root() / "drive_c" / "Windows" / "explorer.exe";
  const auto args = m.root() / "explorer-args.txt";
  write_script(explorer, "printf '%s\\n' \"$@\" > " + shell_quoted(args.string() + ".tmp") +
                             " && mv " + shell_quoted(args.string() + ".tmp") + " " +
                             shell_quoted(args.string()));
  streamer_runs_elevated();
  RecordedLog log;
  const auto opened = open_web_console_unelevated("http://127.0.0.1:8080/console?x=\"y\" z");
  ASSERT_TRUE(opened) << opened.error().joined();
  const auto line = log.with_message(
      "opened the web console with the user's ordinary rights (Explorer under "
      "the shell)");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0].field("shell"), std::to_string(kShell));
  for (int i = 0; i < 1000 && !fs::exists(args); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(read_text(args), "http://127.0.0.1:8080/console?x=%22y%22 z\n");

  overlay(kShell, {{"elevation", "full"}});
  const auto refused = open_web_console_unelevated("http://127.0.0.1:8080/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().joined(),
            "the shell (pid 1073741824) runs elevated itself: there is no ordinary token to start "
            "with");
}

}  // namespace
}  // namespace kestrovan::install
