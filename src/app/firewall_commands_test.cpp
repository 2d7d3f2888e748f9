// allow-direct-access, disallow-direct-access and fix-firewall of the real kestrovan-streamer
// binary on a simulated machine with System32's tools (netsh, cmd, chcp).
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/sim/sim_firewall.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan {
namespace {

namespace fs = std::filesystem;

struct FirewallRan {
  int code = -1;
  std::string out, err;
};

std::string whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class FirewallCommands : public ::testing::Test {
 protected:
  FirewallCommands() {
    platform::sim::install_tool_personas(machine_.root(), KESTROVAN_SIM_TOOL);
    program_ = "Z:" + std::string(KESTROVAN_BINARY_DIR) + "/src/app/kestrovan-streamer";
    for (auto& c : program_)
      if (c == '/')
        c = '\\';
  }

  FirewallRan run(const std::string& args) {
    const fs::path out = machine_.root() / "out.txt", err = machine_.root() / "err.txt";
    const std::string line = std::string(KESTROVAN_BINARY_DIR) + "/src/app/kestrovan-streamer " +
                             args + " </dev/null >" + out.string() + " 2>" + err.string();
    const int status = std::system(line.c_str());
    FirewallRan ran;
    ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ran.out = whole_file(out);
    ran.err = whole_file(err);
    return ran;
  }
  nlohmann::json rules() {
    auto file = machine_.read_json("firewall.json");
    return file.contains("rules") ? file["rules"] : nlohmann::json::array();
  }

  platform::sim::TestMachine machine_;
  std::string program_;
};

TEST_F(FirewallCommands, TheRuleTakesAnAdministratorAndIsAddedOnce) {
  FirewallRan ran = run("allow-direct-access");
  EXPECT_EQ(ran.code, 1);
  EXPECT_TRUE(ran.err.starts_with("Error: Windows Firewall refused the rule (")) << ran.err;
  EXPECT_TRUE(rules().empty());

  ran = run("disallow-direct-access");
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, "There was no firewall rule \"Kestrovan direct access\" for " + program_ +
                         " (or removing it takes an administrator).\n");

  machine_.set_default_identity(platform::Elevation::Full);
  for (int i = 0; i < 2; ++i) {
    ran = run("allow-direct-access");
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out, "Phones' media may now reach " + program_ +
                           " (firewall rule \"Kestrovan direct access\").\n");
  }
  const auto added = rules();
  ASSERT_EQ(added.size(), 1u) << added.dump();
  EXPECT_EQ(added[0]["name"], "Kestrovan direct access");
  EXPECT_EQ(added[0]["program"], program_);
}

TEST_F(FirewallCommands, FixFirewallTurnsOffTheBlockRuleAndNamesIt) {
  machine_.set_default_identity(platform::Elevation::Full);
  machine_.write_json("firewall.json", {{"rules",
                                         {{{"name", "Block Kestrovan out"},
                                           {"direction", "out"},
                                           {"action", "block"},
                                           {"enabled", true},
                                           {"program", program_}}}}});
  FirewallRan ran = run("fix-firewall");
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out,
            "Turned off the firewall rule(s) blocking Kestrovan: Block Kestrovan out. "
            "Phones' media may now reach " +
                program_ + " (firewall rule \"Kestrovan direct access\").\n");
  const auto after = rules();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_FALSE(after[0]["enabled"].get<bool>());
  EXPECT_EQ(after[1]["name"], "Kestrovan direct access");
}

}  // namespace
}  // namespace kestrovan
