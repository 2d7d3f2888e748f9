#include "core/console_programs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrovan::core {
namespace {

using Args = std::vector<std::string>;

TEST(ConsolePrograms, GivenSomethingToRun) {
  const struct {
    std::string program;
    Args args;
    bool expected;
  } cases[] = {
      {"C:\\Windows\\System32\\cmd.exe", {}, false},
      {"cmd.exe", {" ", "\t"}, false},
      {"cmd.exe", {"/k", "dir"}, false},
      {"cmd.exe", {"/C", "dir"}, true},
      {"CMD", {"/d", "/s", "/c", "echo hi"}, true},
      {"cmd.exe", {"echo", "/c"}, false},
      {"cmd.exe", {"/q/c", "dir"}, true},
      {"cmd.exe", {"/r", "dir"}, true},
      {"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\PowerShell.EXE",
       {"-NoExit", "-Command", "Get-Date"},
       false},
      {"powershell", {"-Command", "Get-Date", "-NoExit"}, true},
      {"pwsh.exe", {"-ExecutionPolicy", "Bypass", "-File", "a.ps1"}, true},
      {"pwsh", {"-NoProfile"}, false},
      {"pwsh", {"-WindowStyle", "-Command", "x"}, true},
      {"pwsh", {"C:\\scripts\\a.ps1"}, true},
      {"pwsh", {"-e", "ZABpAHIA"}, true},
      {"pwsh", {"-ex"}, false},
      {"pwsh", {"-ExecutionPolicy:Bypass", "-NoLogo"}, false},
      {"pwsh", {"\u2013Command", "x"}, true},
      {"pwsh", {"\u2014noexit", "-c", "x"}, false},
      {"pwsh", {"-"}, true},
      {"C:/tools/ping.exe", {"127.0.0.1"}, true},
      {"C:/tools/ping.exe", {}, false},
  };
  for (const auto& c : cases) {
    std::string shown = c.program;
    for (const auto& a : c.args)
      shown += " [" + a + "]";
    EXPECT_EQ(given_something_to_run(c.program, c.args), c.expected) << shown;
  }
}

TEST(ConsolePrograms, CmdSwitchAndParameterNames) {
  EXPECT_EQ(find_cmd_switch("/d /c dir"), (CmdSwitch{'c', 5}));
  EXPECT_EQ(find_cmd_switch("/q/K x"), (CmdSwitch{'k', 4}));
  EXPECT_EQ(find_cmd_switch("dir /c"), std::nullopt);
  EXPECT_EQ(find_cmd_switch("/d /q"), std::nullopt);
  EXPECT_EQ(powershell_parameter_name("--Command"), "command");
  EXPECT_EQ(powershell_parameter_name("/File"), "file");
  EXPECT_EQ(powershell_parameter_name("-ExecutionPolicy:Bypass"), "executionpolicy");
  EXPECT_EQ(powershell_parameter_name("\u2015NoExit"), "noexit");
  EXPECT_EQ(powershell_parameter_name("a.ps1"), std::nullopt);
  EXPECT_TRUE(is_cmd_exe("C:\\Windows\\System32\\CMD.EXE"));
  EXPECT_TRUE(is_cmd_exe("cmd"));
  EXPECT_FALSE(is_cmd_exe("cmd.com"));
  EXPECT_TRUE(recognise_powershell_command("c:\\x\\pwsh.exe", Args{"-c", "x"}));
  EXPECT_FALSE(recognise_powershell_command("c:\\x\\cmd.exe", Args{"/c", "x"}));
  EXPECT_FALSE(recognise_powershell_command("c:\\x\\pwsh.exe", Args{"-noexit"}));
}

TEST(ConsolePrograms, CmdArgumentText) {
  const struct {
    Args args;
    std::string expected;
  } cases[] = {
      // The command after /c with quoted parts gets one more pair, which cmd.exe strips.
      {{"/c", "C:\\Program Files\\App\\app.exe", "an arg"},
       "/c \"\"C:\\Program Files\\App\\app.exe\" \"an arg\"\""},
      // One command text with spaces is enclosed once.
      {{"/c", "echo hello world"}, "/c \"echo hello world\""},
      {{"/c", "echo", ""}, "/c echo \"\""},
      {{"/d", "/c", "dir"}, "/d /c dir"},
      // Without a switch every argument with a blank is enclosed and nothing more is added.
      {{"echo", "a b", "c"}, "echo \"a b\" c"},
      {{"/k", "\"quoted\" x"}, "/k \"\"quoted\" x\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cmd_argument_text(c.args), c.expected) << c.expected;
}

}  // namespace
}  // namespace kestrovan::core
