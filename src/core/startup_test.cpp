#include "core/startup.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/logging.h"
#include "core/texts.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::core {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs the process entry in a child process (each child installs logging once, as a process
// does) with standard output and error going to files.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "fast");
    unsetenv("KESTROVAN_LANG");
    unsetenv("KESTROVAN_LOG");
  }

  // The exit code; out_ and err_ hold what the child wrote.
  int run(std::vector<std::string> args, const StartupHooks& hooks) {
    const fs::path out = machine_.root() / "stdout.txt";
    const fs::path err = machine_.root() / "stderr.txt";
    args.insert(args.begin(), "kestrovan-streamer");
    const auto child = [&] {
      if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr))
        _exit(120);
      std::vector<char*> argv;
      for (auto& a : args)
        argv.push_back(a.data());
      const auto original_terminate = std::get_terminate();
      int code = streamer_main(static_cast<int>(argv.size()), argv.data(), hooks);
      if (expect_no_panic_hook_ && std::get_terminate() != original_terminate)
        code = 99;
      std::fflush(stdout);
      std::fflush(stderr);
      _exit(code);
    };
    int code = -1;
    EXPECT_EXIT(
        child(),
        [&](int status) {
          code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
          return true;
        },
        "");
    out_ = read_file(out);
    err_ = read_file(err);
    return code;
  }

  static StartupHooks ordinary_hooks() {
    StartupHooks hooks;
    hooks.decide_run_level = [](bool, bool) { return StartupRunLevel::Ordinary; };
    hooks.run_command = [](const Cli&, StartupState&) -> std::optional<int> {
      return std::nullopt;
    };
    return hooks;
  }

  platform::sim::TestMachine machine_;
  std::string out_, err_;
  bool expect_no_panic_hook_ = false;
};

TEST_F(StartupTest, PackageWithoutSubcommandPrintsTheNoticeAndTheHelp) {
  machine_.set_package("Kestrovan_0.5.11.0_x64__abc");
  EXPECT_EQ(run({}, ordinary_hooks()), 0);
  EXPECT_EQ(out_, std::string(texts::package_notice(0).english) + "\n\n" + cli_help_text());
  EXPECT_EQ(err_, "");
}

TEST_F(StartupTest, PackageRefusalsPrintOnlyTheNotice) {
  machine_.set_package("Kestrovan_0.5.11.0_x64__abc");
  struct Case {
    std::vector<std::string> args;
    int notice_class;
  };
  const Case cases[] = {
      {{"setup"}, 0},
      {{"uninstall"}, 1},
      {{"install-autostart"}, 2},
      {{"install-autostart", "--elevated"}, 3},
      {{"run", "--protected-state"}, 3},
      {{"fix-firewall"}, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.args, ordinary_hooks()), 1) << c.args[0];
    EXPECT_EQ(err_, "Error: " + std::string(texts::package_notice(c.notice_class).english) + "\n");
    EXPECT_EQ(out_, "");  // logging is not set up yet
  }
  EXPECT_TRUE(machine_.boxes_shown().empty());
  // `run` without --protected-state runs in a package.
  EXPECT_EQ(run({"run"}, ordinary_hooks()), 0);
}

TEST_F(StartupTest, PackageRefusalOfRunWithTrayShowsTheBoxFirstInKorean) {
  machine_.set_package("Kestrovan_0.5.11.0_x64__abc");
  setenv("KESTROVAN_LANG", "ko-KR", 1);
  EXPECT_EQ(run({"run", "--protected-state", "--tray"}, ordinary_hooks()), 1);
  const std::string notice(texts::package_notice(3).korean);
  EXPECT_EQ(err_, "Error: " + notice + "\n");
  const auto boxes = machine_.boxes_shown();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]["text"], notice);
  EXPECT_EQ(boxes[0]["title"], "Kestrovan");
  EXPECT_EQ(boxes[0]["icon"], "information");
  EXPECT_EQ(boxes[0]["topmost"], true);
  EXPECT_EQ(boxes[0]["foreground"], true);
  EXPECT_EQ(boxes[0]["owner"], 0);
}

TEST_F(StartupTest, NoSubcommandIsSetupWithItsLogFile) {
  auto hooks = ordinary_hooks();
  const fs::path data = machine_.root() / "data";
  hooks.streamer_log_path = [data] { return data / "streamer.log"; };
  hooks.run_command = [](const Cli& cli, StartupState& state) -> std::optional<int> {
    std::printf("setup=%d log=%s\n", std::holds_alternative<cmd::Setup>(*cli.command),
                state.log_file ? state.log_file->c_str() : "none");
    return std::nullopt;
  };
  EXPECT_EQ(run({}, hooks), 0);
  EXPECT_EQ(out_, "setup=1 log=" + (data / "setup.log").string() + "\n");
}

TEST_F(StartupTest, LogFileOptionReplacesEveryModesDefault) {
  auto hooks = ordinary_hooks();
  hooks.program_files_install_dir = [this] { return machine_.root() / "pf"; };
  hooks.run_command = [](const Cli&, StartupState& state) -> std::optional<int> {
    std::printf("%s\n", state.log_file ? state.log_file->c_str() : "none");
    return std::nullopt;
  };
  EXPECT_EQ(run({"uninstall", "--machine-step"}, hooks), 0);
  EXPECT_EQ(out_, (machine_.root() / "pf" / "uninstall.log").string() + "\n");
  EXPECT_EQ(run({"uninstall", "--machine-step", "--log-file", "/tmp/x.log"}, hooks), 0);
  EXPECT_EQ(out_, "/tmp/x.log\n");
  EXPECT_EQ(run({"machine-setup", "--server", "s", "--for-user", "u"}, hooks), 0);
  EXPECT_EQ(out_, (machine_.root() / "pf" / "setup.log").string() + "\n");
  EXPECT_EQ(run({"list-apps"}, hooks), 0);
  EXPECT_EQ(out_, "none\n");
}

TEST_F(StartupTest, ModeErrorIsLoggedAsEndingAndPrintedByTheExitRule) {
  auto hooks = ordinary_hooks();
  hooks.run_command = [](const Cli&, StartupState&) -> std::optional<int> {
    throw Error("permission denied").with_context("reading /c/streamer.json");
  };
  const fs::path log = machine_.root() / "logs" / "run.log";
  EXPECT_EQ(run({"--log-file", log.string(), "codec-check"}, hooks), 1);
  EXPECT_EQ(err_, "Error: reading /c/streamer.json\n\nCaused by:\n    permission denied\n");
  const std::string ending =
      " ERROR kestrovan_streamer: ending: reading /c/streamer.json: permission denied\n";
  EXPECT_NE(out_.find(ending), std::string::npos) << out_;
  EXPECT_NE(read_file(log).find(ending), std::string::npos);
}

TEST_F(StartupTest, ModeOwnExitCodeEndsTheProcessWithoutEnding) {
  auto hooks = ordinary_hooks();
  hooks.run_command = [](const Cli&, StartupState&) -> std::optional<int> { return 7; };
  EXPECT_EQ(run({"machine-setup", "--server", "s", "--for-user", "u"}, hooks), 7);
  EXPECT_EQ(out_.find("ending"), std::string::npos);
  EXPECT_EQ(err_, "");
}

TEST_F(StartupTest, MissingOwnerEndsWithAnErrorNamingIt) {
  EXPECT_EQ(run({"example-settings"}, StartupHooks{}), 1);
  EXPECT_EQ(err_,
            "Error: the `example-settings` mode (the command dispatch) is not built into this "
            "program yet\n");
  EXPECT_NE(out_.find("ending: the `example-settings` mode"), std::string::npos);
}

TEST_F(StartupTest, ElevatedRunWithoutProtectedPairingIsRefusedAfterLogging) {
  machine_.set_default_identity(platform::Elevation::Full);
  auto hooks = ordinary_hooks();
  hooks.decide_run_level = [](bool elevated, bool protected_state) {
    return elevated && !protected_state ? StartupRunLevel::Refused : StartupRunLevel::Ordinary;
  };
  EXPECT_EQ(run({"run"}, hooks), 1);
  EXPECT_EQ(err_, "Error: " + std::string(texts::refused_run_level().english) + "\n");
  EXPECT_EQ(out_.find("ending"), std::string::npos);
}

TEST_F(StartupTest, ProtectedLevelHandsTheOwnerErrorToTheCommand) {
  auto hooks = ordinary_hooks();
  hooks.decide_run_level = [](bool, bool) { return StartupRunLevel::ProtectedByFlag; };
  hooks.make_admins_owner_of_new_files = [] { return std::optional<Error>(Error("denied")); };
  hooks.run_command = [](const Cli&, StartupState& state) -> std::optional<int> {
    std::printf("protected=%d owner=%s\n", state.protected_flag,
                state.owner_error ? state.owner_error->what() : "none");
    return std::nullopt;
  };
  EXPECT_EQ(run({"run", "--protected-state"}, hooks), 0);
  EXPECT_EQ(out_, "protected=1 owner=denied\n");
}

TEST_F(StartupTest, LockModesGetNoneOfTheStartUpSteps) {
  expect_no_panic_hook_ = true;
  machine_.set_dpi_awareness_levels({});
  StartupHooks hooks;
  hooks.run_lock_service = [] { std::printf("service\n"); };
  hooks.run_lock_helper = [](const cmd::LockHelper& a) {
    std::printf("helper %s %u %u\n", a.pipe.c_str(), a.session, a.broker_pid);
  };
  EXPECT_EQ(run({"lock-service"}, hooks), 0);
  EXPECT_EQ(out_, "service\n");  // no DPI error logged, nothing else
  EXPECT_EQ(run({"lock-helper", "--pipe", "p", "--session", "2", "--broker-pid", "40"}, hooks), 0);
  EXPECT_EQ(out_, "helper p 2 40\n");
}

TEST_F(StartupTest, DpiFallbackIsLoggedOnceLoggingExists) {
  machine_.set_dpi_awareness_levels({"system"});
  EXPECT_EQ(run({"list-apps"}, ordinary_hooks()), 0);
  EXPECT_NE(out_.find(" WARN kestrovan_streamer: only system-DPI awareness is available; "
                      "mixed-DPI monitors may be off\n"),
            std::string::npos);
  machine_.set_dpi_awareness_levels({});
  EXPECT_EQ(run({"list-apps"}, ordinary_hooks()), 0);
  EXPECT_NE(out_.find("ERROR kestrovan_streamer: could not make the process DPI aware; "
                      "coordinates will be wrong on scaled displays\n"),
            std::string::npos);
}

TEST_F(StartupTest, ParserAnswersBeforeAnythingRuns) {
  EXPECT_EQ(run({"--version"}, StartupHooks{}), 0);
  EXPECT_EQ(out_, "kestrovan-streamer 0.5.11\n");
  EXPECT_EQ(run({"run", "--codec", "hevc"}, StartupHooks{}), 2);
  EXPECT_EQ(out_, "");
  EXPECT_NE(err_.find("hevc"), std::string::npos);
}

TEST(PanicHookTest, UncaughtExceptionIsLoggedWithItsStackBeforeTheProcessEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        platform::sim::TestMachine machine;
        static LogSink sink(*LogFilter::parse("info"), false, nullptr, [](std::string_view line) {
          std::fwrite(line.data(), 1, line.size(), stderr);
        });
        log::replace_sink_for_testing(&sink);
        install_panic_hook();
        std::thread([] { throw std::runtime_error("boom"); }).join();
      },
      "ERROR kestrovan_streamer: panic: boom\n  0: ");
}

TEST(ConsoleEventTest, EventsAreLoggedByName) {
  std::string lines;
  LogSink sink(*LogFilter::parse("info"), false, nullptr,
               [&](std::string_view line) { lines += line; });
  platform::sim::TestMachine machine({.manual_clock = true});
  auto* previous = log::replace_sink_for_testing(&sink);
  for (uint32_t event : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u})
    log_console_event(event);
  log::replace_sink_for_testing(previous);
  for (const char* expected :
       {"event=0 name=Ctrl+C", "event=1 name=Ctrl+Break", "event=2 name=close",
        "event=3 name=other", "event=4 name=other", "event=5 name=logoff", "event=6 name=shutdown",
        "event=7 name=other"}) {
    EXPECT_NE(lines.find(std::string("WARN kestrovan_streamer: the console tells this program to "
                                     "end ") +
                         expected + "\n"),
              std::string::npos)
        << expected;
  }
}

}  // namespace
}  // namespace kestrovan::core
