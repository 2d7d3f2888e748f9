#include "apps/process_start.h"

#include <gtest/gtest.h>

#include <fstream>

#include "apps/command_line.h"
#include "base/testing/recorded_log_test_support.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/sim/testing/testing.h"
#include "platform/tokens.h"

namespace kestrovan::apps {
namespace {

using namespace std::chrono_literals;

TEST(ProcessStart, QuotingRoundTripsThroughTheSplitter) {
  const struct {
    std::string arg;
    std::string quoted;
  } cases[] = {
      {"plain", "plain"},
      {"a b", "\"a b\""},
      {"tab\there", "\"tab\there\""},
      {"", "\"\""},
      {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},
      {"say\"hi", "say\\\"hi"},
      {"back\\\\\"slash", "back\\\\\\\\\\\"slash"},
      {"a \\\"b\\ c", "\"a \\\\\\\"b\\ c\""},
      {"C:\\no\\space\\", "C:\\no\\space\\"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_command_line_arg(c.arg), c.quoted) << c.arg;
    const auto split = split_command_line("program.exe " + quote_command_line_arg(c.arg));
    ASSERT_EQ(split.size(), 2u) << c.arg;
    EXPECT_EQ(split[1], c.arg);
  }
  EXPECT_EQ(build_app_command_line("C:\\Tools\\My App.exe", std::vector<std::string>{"-x", "a b"}),
            "-- \"C:\\Tools\\My App.exe\" -x \"a b\"");
}

TEST(ProcessStart, ArgumentTexts) {
  EXPECT_EQ(app_argument_text("C:\\x\\app.exe", {}), "");
  EXPECT_EQ(app_argument_text("C:\\x\\app.exe", std::vector<std::string>{"a b", "c"}),
            " \"a b\" c");
  // cmd.exe gets its own argument text, as one raw piece.
  EXPECT_EQ(app_argument_text("C:\\Windows\\System32\\CMD.EXE",
                              std::vector<std::string>{"/c", "echo hi there"}),
            " /c \"echo hi there\"");
  EXPECT_TRUE(is_batch_script("C:\\s\\run.CMD"));
  EXPECT_TRUE(is_batch_script("run.bat"));
  EXPECT_FALSE(is_batch_script("C:\\s.bat\\run.exe"));
  EXPECT_FALSE(is_batch_script("batch"));
}

// The batch command line is exact, and cmd.exe's command characters in an argument are escaped
// outside quotes, so that an argument cannot start a second command; "%" is refused.
TEST(ProcessStart, BatchCommandLine) {
  EXPECT_EQ(
      batch_command_line("C:\\Windows\\System32\\cmd.exe", "C:\\Scripts\\run me.cmd", " a \"b c\""),
      "\"C:\\Windows\\System32\\cmd.exe\" /e:ON /v:OFF /d /c \"\"C:\\Scripts\\run me.cmd\" a "
      "\"b c\"\"");
  const struct {
    std::vector<std::string> args;
    std::optional<std::string> text;
  } cases[] = {
      {{"a&calc.exe"}, " a^&calc.exe"},
      {{"x|y", "<in", ">out", "^"}, " x^|y ^<in ^>out ^^"},
      {{"in quotes & safe"}, " \"in quotes & safe\""},
      {{"q\"&rest"}, " q\\\"&rest"},  // cmd.exe sees the quote open: the & is inside it
      {{"100%"}, std::nullopt},
      {{"ok", "%PATH%"}, std::nullopt},
      {{}, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(batch_argument_text(c.args), c.text) << (c.args.empty() ? "" : c.args[0]);
}

TEST(ProcessStart, BatchArgumentWithPercentStartsNothing) {
  platform::sim::TestMachine m;
  const auto folder = m.drive_folder("Scripts");
  const auto script = folder / "run.cmd";
  { std::ofstream(script) << "@echo off\n"; }
  state::AppSpec app{.name = "Run", .command = script.string(), .args = {"50%"}};
  auto result = start_app_process(app, script.string(), 0);
  const auto* failure = std::get_if<StartFailure>(&result);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->text, "a batch script's arguments may not hold \"%\"");
  EXPECT_FALSE(failure->system_code);
}

// A console program without a console host starts with a console of its own (the machine gives
// it a console window) after one warning; a kind 2 program starts hidden.
TEST(ProcessStart, ConsoleKinds) {
  platform::sim::TestMachine m;
  RecordedLog log;
  state::AppSpec app{.name = "Sleeper", .command = "/bin/sleep", .args = {"30"}};
  auto result = start_app_process(app, "/bin/sleep", 1);
  auto* record = std::get_if<StartRecord>(&result);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(log.count("no conhost.exe: the console program starts with a console of its own, "
                      "which Windows may hand to another terminal",
                      log::Level::Warn),
            1u);
  bool console_window = false;
  auto& desktop = platform::desktop();
  for (const auto w : desktop.top_level_windows().windows) {
    const auto facts = desktop.facts(w);
    console_window = console_window ||
                     (facts && facts->pid == record->pid && facts->cls == "ConsoleWindowClass");
  }
  EXPECT_TRUE(console_window);
  (void)record->child->terminate(1);

  auto missing =
      start_app_process({.name = "Nope", .command = "/no/such/dir/app"}, "/no/such/dir/app", 0);
  ASSERT_TRUE(std::holds_alternative<StartFailure>(missing));
  EXPECT_EQ(std::get<StartFailure>(missing).system_code, platform::win::kPathNotFound);
}

TEST(ProcessStart, ProgramNamesForTheRunLevel) {
  using Names = std::vector<std::string>;
  EXPECT_EQ(program_names_for_run_level("C:\\x\\app.exe", Names{"other.exe"}, "APP.EXE", 0),
            (Names{"C:\\x\\app.exe", "APP.EXE"}));
  // A PowerShell command: programs after & ; | are looked at too; a quoted part is one word.
  EXPECT_EQ(program_names_for_run_level("C:\\ps\\pwsh.exe",
                                        Names{"-c", "& 'C:\\s\\run.ps1';C:\\Tools\\tool.EXE|more",
                                              "\"C:\\Program Files\\A&B\\b.exe\"", "pwsh.exe"},
                                        std::nullopt, 2),
            (Names{"C:\\ps\\pwsh.exe", "C:\\Tools\\tool.EXE", "C:\\Program Files\\A&B\\b.exe",
                   "pwsh.exe"}));
  EXPECT_EQ(program_names_for_run_level("  \"a.exe\" ", Names{"b.exe"}, "  ", 1), (Names{"a.exe"}));
}

std::optional<platform::WindowId> shell_window() {
  auto& desktop = platform::desktop();
  for (const auto w : desktop.top_level_windows().windows) {
    const auto facts = desktop.facts(w);
    if (facts && facts->cls == "Progman")
      return w;
  }
  return std::nullopt;
}

// An elevated streamer starts an app under the shell, with the shell's token; a program whose
// compatibility layer asks for administrator rights keeps the streamer's; without a shell the
// start falls back to the streamer's rights after 3 s.
TEST(ProcessStart, ElevatedStarts) {
  platform::sim::TestMachine m;
  const auto app = m.sim_app("Program Files/Acme/App.exe", {{"steps", nlohmann::json::array()}});
  const auto admin =
      m.sim_app("Program Files/Acme/Admin.exe", {{"steps", nlohmann::json::array()}});
  m.set_registry_value(platform::RegHive::CurrentUser,
                       "Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers",
                       admin.path.string(), platform::reg_string("~ RUNASADMIN"));
  const auto shell = shell_process_token().value();
  RecordedLog log;
  {
    auto result = start_app_process({.name = "Acme"}, app.path.string(), 0, /*elevated=*/true);
    auto* record = std::get_if<StartRecord>(&result);
    ASSERT_NE(record, nullptr);
    const auto started = log.with_message(
        "started with the user's ordinary rights (under the shell, as Explorer starts it)");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].field("shell"), std::to_string(shell.pid));
    const auto overlays = m.read_json("processes.json")["overlays"];
    bool under_shell = false;
    for (const auto& o : overlays)
      under_shell =
          under_shell || (o.value("pid", 0u) == record->pid && o.value("parent", 0u) == shell.pid);
    EXPECT_TRUE(under_shell);
    EXPECT_EQ(platform::tokens().facts(record->pid)->elevation, shell.token.elevation);
    (void)record->child->terminate(1);
  }
  {
    auto result = start_app_process({.name = "Admin"}, admin.path.string(), 0, true);
    ASSERT_TRUE(std::holds_alternative<StartRecord>(result));
    const auto asks = log.with_message(
        "the program asks for administrator rights: started with the streamer's, without a UAC "
        "prompt");
    ASSERT_EQ(asks.size(), 1u);
    EXPECT_EQ(asks[0].field("program"), "Admin.exe");
    EXPECT_EQ(asks[0].field("layer"), "elevated");
    EXPECT_EQ(asks[0].field("manifest"), "none");
    (void)std::get<StartRecord>(result).child->terminate(1);
  }
  {
    m.window(*shell_window()).close();
    const auto before = std::chrono::steady_clock::now();
    auto result = start_app_process({.name = "Acme"}, app.path.string(), 0, true);
    ASSERT_TRUE(std::holds_alternative<StartRecord>(result));
    EXPECT_GE(std::chrono::steady_clock::now() - before, 3s);
    EXPECT_EQ(log.count("no ordinary shell to start it under (no shell window: Explorer is not "
                        "running in this session): started with the streamer's administrator "
                        "rights",
                        log::Level::Warn),
              1u);
    (void)std::get<StartRecord>(result).child->terminate(1);
  }
}

}  // namespace
}  // namespace kestrovan::apps
