// install-autostart and uninstall-autostart of the real kestrovan-streamer binary on a simulated
// machine with System32's tools (the console host among them).
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/sim/sim_firewall.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan {
namespace {

struct AutostartRan {
  int code = -1;
  std::string out, err;
};

std::string autostart_file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class AutostartProgram : public ::testing::Test {
 protected:
  AutostartProgram() {
    platform::sim::install_tool_personas(machine_.root(), KESTROVAN_SIM_TOOL);
    // The console host: it runs the command after "--headless".
    const auto conhost = machine_.root() / "drive_c" / "Windows" / "System32" / "conhost.exe";
    std::ofstream(conhost) << "#!/bin/sh\nshift\nexec \"$@\"\n";
    std::filesystem::permissions(conhost, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add);
    program_ = std::string(KESTROVAN_BINARY_DIR) + "/src/app/kestrovan-streamer";
  }

  AutostartRan run(const std::string& args) {
    const auto out = machine_.root() / "out.txt", err = machine_.root() / "err.txt";
    const std::string line =
        program_ + " " + args + " </dev/null >" + out.string() + " 2>" + err.string();
    const int status = std::system(line.c_str());
    AutostartRan ran;
    ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ran.out = autostart_file_text(out);
    ran.err = autostart_file_text(err);
    return ran;
  }
  std::optional<std::string> run_value() {
    const auto file = machine_.read_json("registry.json");
    if (!file.is_object() || !file.contains("HKCU"))
      return std::nullopt;
    for (const auto& [key, values] : file["HKCU"].items()) {
      if (key == "Software\\Microsoft\\Windows\\CurrentVersion\\Run" &&
          values.contains("Kestrovan"))
        return values["Kestrovan"].value("data", std::string());
    }
    return std::nullopt;
  }

  platform::sim::TestMachine machine_;
  std::string program_;
};

TEST_F(AutostartProgram, TheRunValueComesAndGoes) {
  AutostartRan ran = run("install-autostart --server https://hub.test");
  ASSERT_EQ(ran.code, 0) << ran.err;
  const auto log = machine_.root() / "drive_c" / "Users" / "kv-user" / "AppData" / "Local" /
                   "Kestrovan" / "data" / "streamer.log";
  EXPECT_EQ(ran.out, "The streamer starts at logon, without a window. Log: " + log.string() + "\n");
  const auto value = run_value();
  ASSERT_TRUE(value);
  const auto conhost = machine_.root() / "drive_c" / "Windows" / "System32" / "conhost.exe";
  EXPECT_EQ(*value, conhost.string() + " --headless " + program_ + " --log-file " + log.string() +
                        " run --tray --server https://hub.test");

  ran = run("uninstall-autostart");
  ASSERT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, "The streamer no longer starts at logon.\n");
  EXPECT_FALSE(run_value());
  ran = run("uninstall-autostart");
  ASSERT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, "The streamer was not set to start at logon.\n");
}

TEST_F(AutostartProgram, ElevatedOutsideProgramFilesChangesNothing) {
  machine_.set_default_identity(platform::Elevation::Full);
  const AutostartRan ran = run("install-autostart --elevated");
  EXPECT_EQ(ran.code, 1);
  EXPECT_NE(ran.err.find(program_ + " is not under Program Files"), std::string::npos) << ran.err;
  EXPECT_FALSE(run_value());
  const auto tasks = machine_.read_json("tasks/tasks.json");
  EXPECT_TRUE(!tasks.is_object() || !tasks.contains("tasks") || tasks["tasks"].empty())
      << tasks.dump();
  EXPECT_FALSE(std::filesystem::exists(machine_.root() / "drive_c" / "ProgramData" / "Kestrovan"));
}

}  // namespace
}  // namespace kestrovan
