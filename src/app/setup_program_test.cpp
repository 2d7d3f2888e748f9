// setup of the real kestrovan-streamer binary on a simulated machine: the per-user install with
// its files, entries and started streamer, and the refusals that change nothing.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "install/install_steps.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/sim/sim_firewall.h"
#include "platform/sim/testing/testing.h"
#include "ui/install_failures.h"

namespace kestrovan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct SetupRan {
  int code = -1;
  std::string out;
};

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The pids of the processes whose program file is `program`.
std::vector<pid_t> processes_of(const fs::path& program) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::error_code link_ec;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", link_ec);
    if (!link_ec && exe == program)
      found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

class SetupProgram : public ::testing::Test {
 protected:
  SetupProgram() {
    platform::sim::install_tool_personas(machine_.root(), KESTROVAN_SIM_TOOL);
    ::setenv("KESTROVAN_LANG", "en", 1);
  }
  ~SetupProgram() override {
    // The installed streamers the tests started end with the test.
    for (const auto& program : {user_folder_ / "KestrovanAgent.exe"}) {
      for (pid_t pid : processes_of(program))
        ::kill(pid, SIGKILL);
    }
  }

  SetupRan run(const std::string& args) {
    const fs::path out = machine_.root() / "setup-out.txt";
    const std::string line = std::string(KESTROVAN_BINARY_DIR) + "/src/app/kestrovan-streamer " +
                             args + " </dev/null >" + out.string() + " 2>&1";
    const int status = std::system(line.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, file_text(out)};
  }

  std::optional<std::string> user_value(std::string_view key, std::string_view name) {
    auto opened = platform::registry().open(platform::RegHive::CurrentUser, key,
                                            platform::RegAccess::Read);
    if (!opened)
      return std::nullopt;
    auto value = (*opened)->value(name);
    return value ? platform::reg_text(*value) : std::nullopt;
  }

  platform::sim::TestMachine machine_;
  fs::path user_folder_ = machine_.root() / "drive_c" / "Users" / "kv-user" / "AppData" / "Local" /
                          "Programs" / "Kestrovan";
};

TEST_F(SetupProgram, QuietPerUserInstallLeavesTheFolderTheEntriesAndAStartedStreamer) {
  const SetupRan ran = run("setup --quiet --per-user --server https://hub.test");
  ASSERT_EQ(ran.code, 0) << ran.out;
  const std::string streamer = file_text(std::string(KESTROVAN_BINARY_DIR) + "/src/app/kestrovan-streamer");
  EXPECT_TRUE(file_text(user_folder_ / "KestrovanAgent.exe") == streamer);
  EXPECT_TRUE(file_text(user_folder_ / "Kestrovan.exe") ==
              file_text(std::string(KESTROVAN_BINARY_DIR) + "/src/launcher/launcher"));
  EXPECT_EQ(file_text(user_folder_ / "Kestrovan.ico"), install::icon_file_bytes());
  EXPECT_FALSE(fs::exists(user_folder_ / "KestrovanAgent.exe.old"));

  EXPECT_EQ(user_value(install::kAppsFeaturesKey, "DisplayName"), "Kestrovan");
  EXPECT_EQ(user_value(install::kAppsFeaturesKey, "DisplayVersion"), "0.5.11");
  const auto run_value =
      user_value("Software\\Microsoft\\Windows\\CurrentVersion\\Run", "Kestrovan");
  ASSERT_TRUE(run_value) << ran.out;
  EXPECT_NE(run_value->find("--server https://hub.test"), std::string::npos) << *run_value;
  EXPECT_TRUE(fs::exists(machine_.root() / "drive_c" / "Users" / "kv-user" / "AppData" /
                         "Roaming" / "Microsoft" / "Windows" / "Start Menu" / "Programs" /
                         "Kestrovan.lnk"));

  // The installed streamer was started.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (processes_of(user_folder_ / "KestrovanAgent.exe").empty() &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(processes_of(user_folder_ / "KestrovanAgent.exe").empty()) << ran.out;

  // Setup again stops that copy, replaces the program and starts it again.
  const SetupRan again = run("setup --quiet --per-user --server https://hub.test");
  EXPECT_EQ(again.code, 0) << again.out;
  EXPECT_TRUE(file_text(user_folder_ / "KestrovanAgent.exe") == streamer);
}

TEST_F(SetupProgram, RefusalsChangeNothing) {
  // A limited administrator cannot install quietly for the whole PC.
  SetupRan ran = run("setup --quiet --server https://hub.test");
  EXPECT_EQ(ran.code, 1) << ran.out;
  EXPECT_NE(ran.out.find(std::string(ui::quiet_install_refusal_text(
                ui::QuietInstallRefusal::QuietNeedsAdmin, core::UiLang::English))),
            std::string::npos)
      << ran.out;
  EXPECT_FALSE(fs::exists(user_folder_));

  // Beside a whole-PC install the per-user one is refused.
  const fs::path machine_agent =
      machine_.drive_folder("Program Files/Kestrovan") / "KestrovanAgent.exe";
  std::ofstream(machine_agent) << "agent";
  ran = run("setup --quiet --per-user --server https://hub.test");
  EXPECT_EQ(ran.code, 1) << ran.out;
  EXPECT_NE(ran.out.find(std::string(ui::quiet_install_refusal_text(
                ui::QuietInstallRefusal::PerUserBesideMachine, core::UiLang::English))),
            std::string::npos)
      << ran.out;
  EXPECT_FALSE(fs::exists(user_folder_));
}

}  // namespace
}  // namespace kestrovan
