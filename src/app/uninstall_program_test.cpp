// uninstall of the real kestrovan-streamer binary on a simulated machine: the per-user install
// taken away whole, and the whole-PC install that stays when UAC is answered by another account.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/testing/program_processes.h"
#include "install/install_steps.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/sim/sim_firewall.h"
#include "platform/sim/state_file.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct UninstallRan {
  int code = -1;
  std::string out;
};

std::string whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

using app::testing::processes_of;

class UninstallProgram : public ::testing::Test {
 protected:
  UninstallProgram() {
    platform::sim::install_tool_personas(machine_.root(), KESTROVAN_SIM_TOOL);
    ::setenv("KESTROVAN_LANG", "en", 1);
  }
  ~UninstallProgram() override {
    for (pid_t pid : processes_of(machine_.root() / "drive_c"))
      ::kill(pid, SIGKILL);
  }

  UninstallRan run(const std::string& args) {
    const fs::path out = machine_.root() / "uninstall-out.txt";
    const std::string line = std::string(KESTROVAN_BINARY_DIR) + "/src/app/kestrovan-streamer " +
                             args + " </dev/null >" + out.string() + " 2>&1";
    const int status = std::system(line.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, whole_file(out)};
  }

  // The command started as a person starts it, every page answered with ENTER until it ends.
  UninstallRan run_confirmed(const std::string& args) {
    const fs::path out = machine_.root() / "uninstall-out.txt";
    const pid_t pid = ::fork();
    if (pid == 0) {
      FILE* f = std::freopen(out.c_str(), "w", stdout);
      (void)f;
      ::dup2(::fileno(stdout), 2);
      const std::string program = std::string(KESTROVAN_BINARY_DIR) + "/src/app/kestrovan-streamer";
      std::string word = args;
      char* argv[] = {const_cast<char*>(program.c_str()), word.data(), nullptr};
      ::execv(program.c_str(), argv);
      ::_exit(127);
    }
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < until) {
      if (::waitpid(pid, &status, WNOHANG) == pid)
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, whole_file(out)};
      const std::string line = std::string(KESTROVAN_SIM_TOOL) + " ui " + std::to_string(pid) +
                               " key ENTER >/dev/null 2>&1";
      (void)std::system(line.c_str());
      std::this_thread::sleep_for(200ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return {-1, whole_file(out)};
  }

  bool key_exists(platform::RegHive hive, std::string_view key) {
    return platform::registry().open(hive, key, platform::RegAccess::Read).ok();
  }
  std::optional<std::string> run_value() {
    auto opened = platform::registry().open(platform::RegHive::CurrentUser,
                                            "Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                                            platform::RegAccess::Read);
    if (!opened)
      return std::nullopt;
    auto value = (*opened)->value("Kestrovan");
    return value ? platform::reg_text(*value) : std::nullopt;
  }

  platform::sim::TestMachine machine_;
  fs::path user_ = machine_.root() / "drive_c" / "Users" / "kv-user";
  fs::path user_folder_ = user_ / "AppData" / "Local" / "Programs" / "Kestrovan";
};

TEST_F(UninstallProgram, QuietPerUserUninstallTakesEverythingAway) {
  const UninstallRan setup = run("setup --quiet --per-user --server https://hub.test");
  ASSERT_EQ(setup.code, 0) << setup.out;
  ASSERT_TRUE(run_value());
  // The data folders of this layout and of the earlier one; the earlier organisation stays.
  fs::create_directories(user_ / "AppData" / "Roaming" / "Kestrovan" / "config");
  std::ofstream(user_ / "AppData" / "Roaming" / "Kestrovan" / "config" / "settings.json") << "{}";
  fs::create_directories(user_ / "AppData" / "Roaming" / "morvex" / "Corvalith" / "data");
  fs::create_directories(user_ / "AppData" / "Local" / "Kestrovan" / "data");

  const UninstallRan ran = run("uninstall --quiet");
  ASSERT_EQ(ran.code, 0) << ran.out;
  EXPECT_NE(ran.out.find("Kestrovan was removed"), std::string::npos) << ran.out;
  EXPECT_EQ(ran.out.find("Took "), std::string::npos) << ran.out;  // not paired: no hub asked
  EXPECT_FALSE(run_value());
  EXPECT_FALSE(key_exists(platform::RegHive::CurrentUser, install::kAppsFeaturesKey));
  // Started from outside the folder: the folder goes at once.
  EXPECT_FALSE(fs::exists(user_folder_));
  EXPECT_FALSE(fs::exists(user_ / "AppData" / "Roaming" / "Kestrovan"));
  EXPECT_FALSE(fs::exists(user_ / "AppData" / "Local" / "Kestrovan"));
  EXPECT_FALSE(fs::exists(user_ / "AppData" / "Roaming" / "morvex" / "Corvalith"));
  EXPECT_TRUE(fs::exists(user_ / "AppData" / "Roaming" / "morvex"));
  EXPECT_TRUE(processes_of(user_folder_).empty());

  // Nothing left: a second uninstall has nothing to do and still ends well.
  const UninstallRan again = run("uninstall --quiet");
  EXPECT_EQ(again.code, 0) << again.out;
}

// Run from the per-user folder itself, the uninstaller leaves the folder to one cmd.exe that
// waits about two seconds and removes it.
TEST_F(UninstallProgram, RunFromTheFolderItLeavesTheFolderToCmd) {
  const UninstallRan setup = run("setup --quiet --per-user --server https://hub.test");
  ASSERT_EQ(setup.code, 0) << setup.out;
  const fs::path out = machine_.root() / "inside-out.txt";
  const std::string line = (user_folder_ / "KestrovanAgent.exe").string() +
                           " uninstall --quiet </dev/null >" + out.string() + " 2>&1";
  const int status = std::system(line.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << whole_file(out);
  EXPECT_FALSE(run_value());
  std::vector<std::string> tools;
  for (int i = 0; i < 100; ++i) {
    tools.clear();
    for (const auto& logged : platform::sim::read_json_lines(machine_.root() / "tools.log")) {
      if (logged["tool"] == "cmd.exe")
        tools.push_back(logged["args"].dump());
    }
    if (tools.size() >= 2)
      break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(tools,
            (std::vector<std::string>{R"(["ping","-n","3","127.0.0.1"])",
                                      R"(["rmdir","/s","/q",")" + user_folder_.string() + R"("])"}))
      << whole_file(out);
}

TEST_F(UninstallProgram, TheMachineStepForAnotherAccountRemovesNothing) {
  machine_.set_default_identity(platform::Elevation::Full);
  const UninstallRan setup = run("setup --quiet --server https://hub.test");
  ASSERT_EQ(setup.code, 0) << setup.out;
  const fs::path pf = machine_.root() / "drive_c" / "Program Files" / "Kestrovan";
  ASSERT_TRUE(fs::exists(pf / "KestrovanAgent.exe"));
  const UninstallRan ran =
      run("uninstall --quiet --machine-step --for-user S-1-5-21-9-9-9-1001 --keep-pid 1");
  EXPECT_EQ(ran.code, 0x0F) << ran.out;  // 0x550F, its low byte
  EXPECT_TRUE(fs::exists(pf / "KestrovanAgent.exe"));
  EXPECT_TRUE(key_exists(platform::RegHive::LocalMachine, install::kAppsFeaturesKey));
}

TEST_F(UninstallProgram, AQuietWholePcUninstallByAnOrdinaryUserChangesNothing) {
  machine_.set_default_identity(platform::Elevation::Full);
  const UninstallRan setup = run("setup --quiet --server https://hub.test");
  ASSERT_EQ(setup.code, 0) << setup.out;
  const fs::path pf = machine_.root() / "drive_c" / "Program Files" / "Kestrovan";
  ASSERT_TRUE(fs::exists(pf / "KestrovanAgent.exe"));
  // An ordinary user: quiet, nothing is asked and nothing changes.
  machine_.set_default_identity(platform::Elevation::Limited);
  const UninstallRan quiet = run("uninstall --quiet");
  EXPECT_EQ(quiet.code, 0) << quiet.out;
  EXPECT_NE(quiet.out.find("Kestrovan is installed for the whole PC: removing it needs an "
                           "administrator."),
            std::string::npos)
      << quiet.out;
  EXPECT_TRUE(fs::exists(pf / "KestrovanAgent.exe"));
  EXPECT_TRUE(key_exists(platform::RegHive::LocalMachine, install::kAppsFeaturesKey));
}

// UAC answered by another administrator: the elevated step is refused, the task and the
// administrators' folder stay, the PC stays paired, and all four leftovers are listed.
TEST_F(UninstallProgram, AWholePcUninstallAnsweredByAnotherAccountLeavesEverything) {
  machine_.set_default_identity(platform::Elevation::Full);
  const UninstallRan setup = run("setup --quiet --server https://hub.test");
  ASSERT_EQ(setup.code, 0) << setup.out;
  const fs::path pf = machine_.root() / "drive_c" / "Program Files" / "Kestrovan";
  machine_.set_default_identity(platform::Elevation::Limited);
  machine_.write_json("shell/uac.json", {{"answer", "other_account"}});
  const UninstallRan ran = run_confirmed("uninstall");
  ASSERT_EQ(ran.code, 0) << ran.out;
  EXPECT_TRUE(fs::exists(pf / "KestrovanAgent.exe"));
  EXPECT_TRUE(key_exists(platform::RegHive::LocalMachine, install::kAppsFeaturesKey));
  EXPECT_NE(ran.out.find("left=[Program, LogonTask, FirewallRule, ElevatedState]"),
            std::string::npos)
      << ran.out;
  // The elevated step itself ran, and refused to work for another account.
  EXPECT_NE(whole_file(pf / "uninstall.log").find("elevated as another account: nothing removed"),
            std::string::npos)
      << whole_file(pf / "uninstall.log");
}

}  // namespace
}  // namespace kestrovan
