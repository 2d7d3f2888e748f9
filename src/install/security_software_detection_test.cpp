#include "install/security_software_detection.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "platform/processes.h"
#include "platform/services.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::install {
namespace {

TEST(SecuritySoftware, TheTableHasOneRowPerImageInOrder) {
  ASSERT_EQ(std::size(kSecurityPrograms), 21u);
  EXPECT_EQ(kSecurityPrograms[0].image, "avp.exe");
  EXPECT_EQ(kSecurityPrograms[8].image, "ayagent.aye");
  EXPECT_EQ(kSecurityPrograms[20].display, "McAfee");
  for (const auto& row : kSecurityPrograms)
    EXPECT_EQ(ascii_lower(row.image), row.image);
}

// The programs found: one entry per product, in the table's order, names compared in lower
// case; the flag comes back as given; an unreadable firewall leaves the rules out only.
TEST(SecuritySoftware, FindsRulesAndProgramsAndPassesTheFlag) {
  struct Case {
    const char* what;
    std::vector<std::string> images;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"none", {"notepad.exe"}, {}},
      {"both Avast processes", {"AvastUI.exe", "avastsvc.exe"}, {"Avast"}},
      {"table order, not process order", {"mcshield.exe", "avp.exe"}, {"Kaspersky", "McAfee"}},
      {"upper case", {"AVP.EXE"}, {"Kaspersky"}},
      {"ALYac's agent", {"ayagent.aye", "ns.exe"}, {"ALYac", "Norton"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::sim::TestMachine machine;
    machine.write_json("security.json", nlohmann::json::object());
    uint32_t pid = 0x40000100;
    for (const auto& image : c.images)
      machine.add_phantom({.pid = pid++, .exe = image});
    for (const bool local : {true, false}) {
      const auto causes = detect_security_software(local);
      EXPECT_EQ(causes.security_programs, c.expected);
      EXPECT_TRUE(causes.firewall_block_rules.empty());
      EXPECT_EQ(causes.local_cause, local);
    }
  }

  platform::sim::TestMachine machine;
  auto& processes = platform::processes();
  const std::string program = processes.image_path(processes.self()).value_or("");
  machine.write_json("firewall.json", {{"rules",
                                        {{{"name", "In"},
                                          {"direction", "in"},
                                          {"action", "block"},
                                          {"enabled", true},
                                          {"program", program}},
                                         {{"name", "Out"},
                                          {"direction", "out"},
                                          {"action", "block"},
                                          {"enabled", true},
                                          {"program", program}}}}});
  machine.write_json("security.json", {{"firewall_rules", {"nftables inet filter input handle 4"}},
                                       {"security_programs", {"Kaspersky", "Sentinel"}}});
  machine.add_phantom({.pid = 0x40000100, .exe = "avp.exe"});
  auto causes = detect_security_software(true);
  EXPECT_EQ(causes.firewall_block_rules,
            (std::vector<BlockingRule>{
                {"Out", true}, {"In", false}, {"nftables inet filter input handle 4", false}}));
  EXPECT_EQ(causes.security_programs, (std::vector<std::string>{"Kaspersky", "Sentinel"}));

  // The firewall cannot be read: the programs are still looked for.
  machine.write_json("firewall.json", nlohmann::json::array());
  machine.write_json("security.json", nlohmann::json::object());
  causes = detect_security_software(false);
  EXPECT_TRUE(causes.firewall_block_rules.empty());
  EXPECT_EQ(causes.security_programs, (std::vector<std::string>{"Kaspersky"}));
  EXPECT_FALSE(causes.local_cause);
}

}  // namespace
}  // namespace kestrovan::install
