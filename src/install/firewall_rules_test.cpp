#include "install/firewall_rules.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "platform/machine.h"
#include "platform/processes.h"
#include "platform/services.h"
#include "platform/sim/sim_firewall.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::install {
namespace {

constexpr char kElevationText[] =
    "The requested operation requires elevation (Run as administrator).";

// A machine with System32's tools (the simulated netsh, cmd, chcp and schtasks).
struct FirewallMachine {
  platform::sim::TestMachine machine;
  std::string program;

  FirewallMachine() {
    platform::sim::install_tool_personas(machine.root(), KESTROVAN_SIM_TOOL);
    auto& processes = platform::processes();
    program = processes.image_path(processes.self()).value_or("");
  }
  nlohmann::json rules() {
    auto file = machine.read_json("firewall.json");
    return file.contains("rules") ? file["rules"] : nlohmann::json::array();
  }
  void set_rules(const nlohmann::json& rules) {
    machine.write_json("firewall.json", {{"rules", rules}});
  }
};

std::string upper(std::string text) {
  for (auto& c : text)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(FirewallText, ProgramPathsOfNetshLines) {
  struct Case {
    std::string line;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"Program:                              C:\\Program Files\\A B\\app.exe  ",
       "C:\\Program Files\\A B\\app.exe"},
      {"C:\\x.exe\t", "C:\\x.exe"},
      {"Program:\tD:\\y\\z.exe", "D:\\y\\z.exe"},
      {"Program: \\\\server\\share\\app.exe", "\\\\server\\share\\app.exe"},
      {"Rule Name:                            Kestrovan direct access", std::nullopt},
      {"Enabled: C:", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(rule_program_from_line(c.line), c.expected);
  }
  EXPECT_EQ(rule_programs("Program: C:\\a.exe\r\nAction: Allow\r\nProgram: C:\\b c.exe \r\n"),
            (std::vector<std::string>{"C:\\a.exe", "C:\\b c.exe"}));
  EXPECT_EQ(add_rule_command_text("C:\\P\\k.exe"),
            "advfirewall firewall add rule name=\"Kestrovan direct access\" dir=in action=allow "
            "program=\"C:\\P\\k.exe\" enable=yes profile=any");
  EXPECT_EQ(delete_rule_command_text("C:\\P\\k.exe"),
            "advfirewall firewall delete rule name=\"Kestrovan direct access\" "
            "program=\"C:\\P\\k.exe\"");
}

// The allow rule through netsh: refused for a limited administrator, added once however often
// it runs elevated, found (letter case aside), and removed again.
TEST(FirewallRule, AddedOnceFoundAndRemoved) {
  FirewallMachine m;
  ASSERT_FALSE(m.program.empty());
  auto added = add_firewall_rule();
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error().joined(), std::string("Windows Firewall refused the rule (") +
                                        kElevationText + "): run this as an administrator");
  EXPECT_FALSE(firewall_rule_present(m.program));
  auto removed = disallow_direct_access();
  ASSERT_TRUE(removed.ok()) << removed.error().joined();
  EXPECT_EQ(*removed, "There was no firewall rule \"Kestrovan direct access\" for " + m.program +
                          " (or removing it takes an administrator).");

  m.machine.set_default_identity(platform::Elevation::Full);
  for (int i = 0; i < 2; ++i) {
    added = add_firewall_rule();
    ASSERT_TRUE(added.ok()) << added.error().joined();
    EXPECT_EQ(*added, "Phones' media may now reach " + m.program +
                          " (firewall rule \"Kestrovan direct access\").");
  }
  const auto rules = m.rules();
  ASSERT_EQ(rules.size(), 1u) << rules.dump();
  EXPECT_EQ(rules[0]["name"], "Kestrovan direct access");
  EXPECT_EQ(rules[0]["program"], m.program);
  EXPECT_EQ(rules[0]["direction"], "in");
  EXPECT_EQ(rules[0]["action"], "allow");
  EXPECT_TRUE(firewall_rule_present(m.program));
  EXPECT_TRUE(firewall_rule_present(upper(m.program)));
  EXPECT_FALSE(firewall_rule_present("C:\\Other\\app.exe"));

  // Without rights the rule stays and the text says so.
  m.machine.set_default_identity(platform::Elevation::Limited);
  removed = disallow_direct_access();
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(removed->starts_with("There was no firewall rule ")) << *removed;
  EXPECT_EQ(m.rules().size(), 1u);
  m.machine.set_default_identity(platform::Elevation::Full);
  removed = disallow_direct_access();
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed,
            "Removed the firewall rule \"Kestrovan direct access\" for " + m.program + ".");
  EXPECT_TRUE(m.rules().empty());

  // netsh's own failure is the text of the refusal.
  m.machine.fault({.point = "firewall.netsh", .match = {{"verb", "add"}}, .error = 1u});
  added = add_firewall_rule();
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error().joined(),
            "Windows Firewall refused the rule (The simulated firewall call failed.): run this as "
            "an administrator");
  EXPECT_TRUE(m.rules().empty());
}

// Rules of the earlier names go when they are this program's or lie under the user's
// LOCALAPPDATA\Programs (written with '/' and in other letter case); others stay.
TEST(FirewallRule, EarlierNamesOfThisProgramAreRemoved) {
  FirewallMachine m;
  m.machine.set_default_identity(platform::Elevation::Full);
  ::setenv("LOCALAPPDATA", "C:\\Users\\kv-user\\AppData\\Local", 1);
  const std::string programs = "c:\\USERS/KV-USER/appdata/local/PROGRAMS/Kestrovan/App.exe";
  m.set_rules({
      {{"name", "Corvalith direct access"}, {"program", programs}, {"action", "allow"}},
      {{"name", "KestrovanApp direct access"},
       {"program", "D:\\Elsewhere\\App.exe"},
       {"action", "allow"}},
      {{"name", "KestrovanApp direct access"}, {"program", m.program}, {"action", "allow"}},
      {{"name", "Someone else's"}, {"program", m.program}, {"action", "allow"}},
  });
  auto removed = disallow_direct_access();
  ASSERT_TRUE(removed.ok()) << removed.error().joined();
  EXPECT_TRUE(removed->starts_with("There was no firewall rule ")) << *removed;
  std::vector<std::string> left;
  for (const auto& r : m.rules())
    left.push_back(r["name"].get<std::string>() + " " + r["program"].get<std::string>());
  EXPECT_EQ(left, (std::vector<std::string>{"KestrovanApp direct access D:\\Elsewhere\\App.exe",
                                            "Someone else's " + m.program}));
  ::unsetenv("LOCALAPPDATA");
}

TEST(FirewallRule, WithoutNetshTheAddFailsAndNothingIsFound) {
  platform::sim::TestMachine machine;
  machine.set_default_identity(platform::Elevation::Full);
  auto added = add_firewall_rule();
  ASSERT_FALSE(added.ok());
  EXPECT_TRUE(added.error().joined().starts_with("running netsh.exe: ")) << added.error().joined();
  EXPECT_FALSE(firewall_rule_present("C:\\x.exe"));
  EXPECT_FALSE(run_netsh_via_cmd("Kestrovan direct access"));
}

// Block rules that name this program: enabled block rules only, the application name compared
// trimmed, ASCII case aside, with a leading %VAR% expanded; outbound first.
TEST(FirewallBlockRules, FoundTurnedOffAndNamed) {
  FirewallMachine m;
  const auto slash = m.program.rfind('\\');
  ASSERT_NE(slash, std::string::npos);
  ::setenv("KV_FIREWALL_TEST_DIR", upper(m.program.substr(0, slash)).c_str(), 1);
  const nlohmann::json rules = {
      {{"name", "In rule"},
       {"direction", "in"},
       {"action", "block"},
       {"enabled", true},
       {"program", "  %KV_FIREWALL_TEST_DIR%" + m.program.substr(slash) + " "}},
      {{"name", "Disabled"},
       {"direction", "out"},
       {"action", "block"},
       {"enabled", false},
       {"program", m.program}},
      {{"name", "Allow"},
       {"direction", "out"},
       {"action", "allow"},
       {"enabled", true},
       {"program", m.program}},
      {{"name", "Other program"},
       {"direction", "out"},
       {"action", "block"},
       {"enabled", true},
       {"program", "C:\\other.exe"}},
      {{"name", "Unset variable"},
       {"direction", "out"},
       {"action", "block"},
       {"enabled", true},
       {"program", "%KV_NOT_SET_ANYWHERE%\\x.exe"}},
      {{"name", "Out rule"},
       {"direction", "out"},
       {"action", "block"},
       {"enabled", true},
       {"program", upper(m.program)}},
      {{"direction", "in"}, {"action", "block"}, {"enabled", true}, {"program", m.program}},
  };
  m.set_rules(rules);
  EXPECT_EQ(firewall_blocking_rules(),
            (std::vector<BlockingRule>{{"Out rule", true}, {"In rule", false}, {"", false}}));

  // Without rights nothing is turned off and no allow rule is added.
  auto fixed = fix_firewall();
  ASSERT_FALSE(fixed.ok());
  EXPECT_EQ(fixed.error().joined(),
            "Windows Firewall would not turn off the rule blocking Kestrovan (Access is denied. "
            "(0x80070005)): run this as an administrator");
  EXPECT_EQ(m.rules(), rules);

  m.machine.set_default_identity(platform::Elevation::Full);
  fixed = fix_firewall();
  ASSERT_TRUE(fixed.ok()) << fixed.error().joined();
  EXPECT_EQ(*fixed,
            "Turned off the firewall rule(s) blocking Kestrovan: In rule, Out rule, . "
            "Phones' media may now reach " +
                m.program + " (firewall rule \"Kestrovan direct access\").");
  const auto after = m.rules();
  ASSERT_EQ(after.size(), rules.size() + 1);
  for (size_t i = 0; i < rules.size(); ++i) {
    const bool counted = i == 0 || i == 5 || i == 6;
    EXPECT_EQ(after[i]["enabled"], counted ? nlohmann::json(false) : rules[i]["enabled"]) << i;
  }
  EXPECT_TRUE(firewall_blocking_rules().empty());
  fixed = fix_firewall();
  ASSERT_TRUE(fixed.ok());
  EXPECT_EQ(*fixed, "No firewall rule was blocking Kestrovan. Phones' media may now reach " +
                        m.program + " (firewall rule \"Kestrovan direct access\").");
  ::unsetenv("KV_FIREWALL_TEST_DIR");
}

TEST(FirewallBlockRules, FailuresOfTheScan) {
  FirewallMachine m;
  m.machine.set_default_identity(platform::Elevation::Full);
  m.set_rules({{{"name", "A"},
                {"direction", "out"},
                {"action", "block"},
                {"enabled", true},
                {"program", m.program}},
               {{"name", "B"},
                {"direction", "in"},
                {"action", "block"},
                {"enabled", true},
                {"program", m.program}}});
  // One rule that will not go off: the other still does, and no allow rule is added.
  m.machine.fault({.point = "firewall.disable", .match = {{"rule", "A"}}, .error = 5});
  auto fixed = fix_firewall();
  ASSERT_FALSE(fixed.ok());
  EXPECT_EQ(fixed.error().joined(),
            "Windows Firewall would not turn off the rule blocking Kestrovan (The simulated "
            "firewall call failed. (0x00000005)): run this as an administrator");
  const auto rules = m.rules();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_TRUE(rules[0]["enabled"].get<bool>());
  EXPECT_FALSE(rules[1]["enabled"].get<bool>());

  // An unreadable rule list: an error for the fix, an empty list for the search.
  m.machine.write_json("firewall.json", nlohmann::json::array());
  fixed = fix_firewall();
  ASSERT_FALSE(fixed.ok());
  EXPECT_TRUE(fixed.error().joined().starts_with("reading its rules: ")) << fixed.error().joined();
  EXPECT_TRUE(firewall_blocking_rules().empty());
}

}  // namespace
}  // namespace kestrovan::install
