// The simulated firewall and the System32 tool personas, called in this process.
#include "platform/sim/sim_firewall.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/services.h"
#include "platform/sim/state_file.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::platform::sim {
namespace {

constexpr char kSystem32[] = "C:\\Windows\\System32\\";

// The line cmd.exe gets: chcp's output to nul, then netsh's show.
std::string show_line(const std::string& name) {
  return std::string("\"") + kSystem32 + "cmd.exe\" /d /c \"\"" + kSystem32 +
         "chcp.com\" 65001 >nul & \"" + kSystem32 +
         "netsh.exe\" advfirewall firewall show rule name=\"" + name + "\" verbose\"";
}

TEST(SimToolPersonas, NetshThroughCmdAddsShowsAndDeletes) {
  TestMachine m;
  const auto add = std::vector<std::string>{"advfirewall",
                                            "firewall",
                                            "add",
                                            "rule",
                                            "name=Kestrovan direct access",
                                            "dir=in",
                                            "action=allow",
                                            "program=C:\\P Q\\k.exe",
                                            "enable=yes",
                                            "profile=any"};
  auto refused = run_tool_persona(m.root(), "netsh.exe", add, std::nullopt);
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out,
            "The requested operation requires elevation (Run as administrator).\r\n\r\n");
  auto none = run_tool_persona(m.root(), "cmd.exe", {}, show_line("Kestrovan direct access"));
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.out, "No rules match the specified criteria.\r\n\r\n");

  m.set_default_identity(Elevation::Full);
  EXPECT_EQ(run_tool_persona(m.root(), "NETSH.EXE", add, std::nullopt).code, 0);
  auto shown = run_tool_persona(m.root(), "cmd.exe", {}, show_line("kestrovan DIRECT access"));
  EXPECT_EQ(shown.code, 0);
  EXPECT_NE(shown.out.find("\r\nRule Name:                            Kestrovan direct access\r\n"),
            std::string::npos)
      << shown.out;
  EXPECT_NE(shown.out.find("Program:                              C:\\P Q\\k.exe\r\n"),
            std::string::npos);
  EXPECT_TRUE(shown.out.ends_with("Ok.\r\n\r\n"));
  EXPECT_EQ(shown.out.find("Active code page"), std::string::npos);

  auto deleted = run_tool_persona(m.root(), "netsh.exe",
                                  {"advfirewall", "firewall", "delete", "rule",
                                   "name=Kestrovan direct access", "program=c:/p q/K.EXE"},
                                  std::nullopt);
  EXPECT_EQ(deleted.code, 0);
  EXPECT_EQ(deleted.out, "\r\nDeleted 1 rule(s).\r\nOk.\r\n\r\n");
  EXPECT_TRUE(read_json_file(m.root() / kFirewallFile).value()["rules"].empty());
}

TEST(SimToolPersonas, OtherFormsExitOneAndAreLogged) {
  TestMachine m;
  EXPECT_EQ(run_tool_persona(m.root(), "cmd.exe", {}, "cmd.exe /d /c \"ping -n 2 127.0.0.1\"").code,
            1);
  EXPECT_EQ(run_tool_persona(m.root(), "netsh.exe", {"interface", "show"}, std::nullopt).code, 1);
  const auto schtasks = run_tool_persona(m.root(), "schtasks.exe",
                                         {"/delete", "/tn", "Kestrovan", "/f"}, std::nullopt);
  EXPECT_EQ(schtasks.code, 1);
  EXPECT_EQ(schtasks.out, "ERROR: Access is denied.\r\n");
  EXPECT_EQ(run_tool_persona(m.root(), "schtasks.exe", {"/query"}, std::nullopt).code, 1);
  const auto logged = read_json_lines(m.root() / "tools.log");
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0]["tool"], "cmd.exe");
  EXPECT_EQ(logged[0]["args"], nlohmann::json({"ping", "-n", "2", "127.0.0.1"}));
}

TEST(SimFirewallPolicy, ReadsWhatIsThereAndTurnsRulesOffElevated) {
  TestMachine m;
  m.write_json(kFirewallFile, {{"rules",
                                {{{"name", "A"},
                                  {"direction", "out"},
                                  {"action", "block"},
                                  {"enabled", true},
                                  {"program", "C:\\a.exe"}},
                                 {{"action", "allow"}}}}});
  auto policy = firewall().policy();
  ASSERT_TRUE(policy.ok());
  auto rules = (*policy)->rules();
  ASSERT_TRUE(rules.ok());
  ASSERT_EQ(rules->size(), 2u);
  EXPECT_EQ((*rules)[0].direction, win::kFwDirOut);
  EXPECT_EQ((*rules)[0].action, win::kFwActionBlock);
  EXPECT_FALSE((*rules)[1].name);
  EXPECT_FALSE((*rules)[1].enabled);
  EXPECT_EQ((*rules)[1].action, win::kFwActionAllow);
  EXPECT_EQ((*policy)->set_enabled((*rules)[0], false).error().code,
            static_cast<int32_t>(0x80070005));
  m.set_default_identity(Elevation::Full);
  EXPECT_TRUE((*policy)->set_enabled((*rules)[0], false).ok());
  EXPECT_FALSE(m.read_json(kFirewallFile)["rules"][0]["enabled"].get<bool>());
}

}  // namespace
}  // namespace kestrovan::platform::sim
