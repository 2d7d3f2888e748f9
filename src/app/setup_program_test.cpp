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

#include "app/testing/program_processes.h"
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
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in)
    return {};
  std::string bytes(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

using app::testing::processes_of;

class SetupProgram : public ::testing::Test {
 protected:
  SetupProgram() {
    platform::sim::install_tool_personas(machine_.root(), KESTROVAN_SIM_TOOL);
    ::setenv("KESTROVAN_LANG", "en", 1);
  }
  ~SetupProgram() override {
    // The installed programs the tests started (streamers, the lock service) end with the test.
    for (pid_t pid : processes_of(machine_.root() / "drive_c"))
      ::kill(pid, SIGKILL);
  }

  // setup started as a person starts it, its pages answered by `answers` (kestrovan-sim ui
  // commands, each tried until the page takes it), every later page closed, until it ends.
  SetupRan run_answered(const std::string& args, const std::vector<std::string>& answers) {
    const fs::path out = machine_.root() / "setup-out.txt";
    const pid_t pid = ::fork();
    if (pid == 0) {
      FILE* f = std::freopen(out.c_str(), "w", stdout);
      (void)f;
      ::dup2(::fileno(stdout), 2);
      const std::string program = std::string(KESTROVAN_BINARY_DIR) + "/src/app/kestrovan-streamer";
      std::vector<std::string> words = {program};
      for (size_t at = 0; at < args.size();) {
        const size_t end = args.find(' ', at);
        words.push_back(args.substr(at, end == std::string::npos ? end : end - at));
        at = end == std::string::npos ? args.size() : end + 1;
      }
      std::vector<char*> argv;
      for (auto& w : words)
        argv.push_back(w.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    auto sim = [&](const std::string& command) {
      const std::string line = std::string(KESTROVAN_SIM_TOOL) + " ui " + std::to_string(pid) +
                               " " + command + " >/dev/null 2>&1";
      return WEXITSTATUS(std::system(line.c_str())) == 0;
    };
    int status = 0;
    bool ended = false;
    for (const auto& answer : answers) {
      const auto until = std::chrono::steady_clock::now() + 60s;
      while (!sim(answer) && std::chrono::steady_clock::now() < until) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
          ended = true;
          break;
        }
        std::this_thread::sleep_for(50ms);
      }
      if (ended)
        break;
    }
    const auto until = std::chrono::steady_clock::now() + 180s;
    while (!ended && std::chrono::steady_clock::now() < until) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        ended = true;
        break;
      }
      (void)sim("key ESCAPE");
      std::this_thread::sleep_for(300ms);
    }
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return {-1, file_text(out)};
    }
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, file_text(out)};
  }

  // Every setup.log of the user's folders.
  std::string user_setup_logs() {
    std::string text;
    std::error_code ec;
    for (const auto& entry :
         fs::recursive_directory_iterator(machine_.root() / "drive_c" / "Users", ec)) {
      if (entry.path().filename() == "setup.log")
        text += file_text(entry.path());
    }
    return text;
  }

  void answer_uac(const std::string& answer) {
    machine_.write_json("shell/uac.json", {{"answer", answer}});
  }

  SetupRan run(const std::string& args) {
    const fs::path out = machine_.root() / "setup-out.txt";
    const std::string line = std::string(KESTROVAN_BINARY_DIR) + "/src/app/kestrovan-streamer " +
                             args + " </dev/null >" + out.string() + " 2>&1";
    const int status = std::system(line.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, file_text(out)};
  }

  std::optional<std::string> user_value(std::string_view key,
                                        std::string_view name,
                                        platform::RegHive hive = platform::RegHive::CurrentUser) {
    auto opened = platform::registry().open(hive, key, platform::RegAccess::Read);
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
  const std::string streamer =
      file_text(std::string(KESTROVAN_BINARY_DIR) + "/src/app/kestrovan-streamer");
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
  EXPECT_TRUE(fs::exists(machine_.root() / "drive_c" / "Users" / "kv-user" / "AppData" / "Roaming" /
                         "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Kestrovan.lnk"));

  // The installed streamer was started: it writes its own log.
  const fs::path log = machine_.root() / "drive_c" / "Users" / "kv-user" / "AppData" / "Local" /
                       "Kestrovan" / "data" / "streamer.log";
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (file_text(log).find("kestrovan_streamer") == std::string::npos &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  EXPECT_NE(file_text(log).find("kestrovan_streamer"), std::string::npos) << ran.out;

  // Setup again stops that copy, replaces the program and starts it again.
  const SetupRan again = run("setup --quiet --per-user --server https://hub.test");
  EXPECT_EQ(again.code, 0) << again.out;
  EXPECT_TRUE(file_text(user_folder_ / "KestrovanAgent.exe") == streamer);

  // A copy that fails (the old program cannot be moved aside) leaves the old program in place
  // and starts it again.
  ASSERT_TRUE(fs::create_directories(user_folder_ / "KestrovanAgent.exe.old" / "held"));
  fs::remove(log);
  const SetupRan failed = run("setup --quiet --per-user --server https://hub.test");
  EXPECT_EQ(failed.code, 1) << failed.out;
  EXPECT_NE(failed.out.find("Error: moving the old " +
                            (user_folder_ / "KestrovanAgent.exe").string() + " aside"),
            std::string::npos)
      << failed.out;
  EXPECT_TRUE(file_text(user_folder_ / "KestrovanAgent.exe") == streamer);
  const auto restarted = std::chrono::steady_clock::now() + 20s;
  while (file_text(log).find("kestrovan_streamer") == std::string::npos &&
         std::chrono::steady_clock::now() < restarted)
    std::this_thread::sleep_for(50ms);
  EXPECT_NE(file_text(log).find("kestrovan_streamer"), std::string::npos);
}

// From an elevated prompt the per-user install opens the firewall but starts nothing: the
// streamer would run as administrator.
TEST_F(SetupProgram, ElevatedPerUserInstallStartsNothing) {
  machine_.set_default_identity(platform::Elevation::Full);
  const SetupRan ran = run("setup --quiet --per-user --server https://hub.test");
  ASSERT_EQ(ran.code, 0) << ran.out;
  EXPECT_TRUE(fs::exists(user_folder_ / "KestrovanAgent.exe"));
  const std::string logs = user_setup_logs();
  EXPECT_NE(logs.find("setup runs with administrator rights: the streamer is not started now"),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find("start_now=false"), std::string::npos);
  EXPECT_NE(logs.find("firewall_ok=true"), std::string::npos);
  EXPECT_FALSE(fs::exists(machine_.root() / "drive_c" / "Users" / "kv-user" / "AppData" / "Local" /
                          "Kestrovan" / "data" / "streamer.log"));
}

// Already elevated, setup does the administrator's part itself: no UAC prompt, quiet or not.
TEST_F(SetupProgram, AnElevatedQuietSetupInstallsForTheWholePcItself) {
  machine_.set_default_identity(platform::Elevation::Full);
  answer_uac("decline");
  const SetupRan ran = run("setup --quiet --server https://hub.test");
  ASSERT_EQ(ran.code, 0) << ran.out;
  const fs::path pf = machine_.root() / "drive_c" / "Program Files" / "Kestrovan";
  EXPECT_TRUE(fs::exists(pf / "KestrovanAgent.exe"));
  EXPECT_EQ(user_value(install::kAppsFeaturesKey, "DisplayName", platform::RegHive::LocalMachine),
            "Kestrovan");
  const std::string logs = user_setup_logs();
  EXPECT_NE(logs.find("plan=Machine { ask_uac: false }"), std::string::npos) << logs;
  EXPECT_NE(logs.find("installed for the whole PC"), std::string::npos) << logs;
}

// machine-setup started by hand for another account installs nothing; its code (0x4f80) keeps
// its low byte in the exit status here.
TEST_F(SetupProgram, MachineSetupForAnotherAccountInstallsNothing) {
  machine_.set_default_identity(platform::Elevation::Full);
  const SetupRan ran =
      run("machine-setup --server https://hub.test --for-user S-1-5-21-9-9-9-1001 --keep-pid 1");
  EXPECT_EQ(ran.code, 0x80) << ran.out;
  EXPECT_FALSE(fs::exists(machine_.root() / "drive_c" / "Program Files" / "Kestrovan" /
                          "KestrovanAgent.exe"));
  EXPECT_FALSE(
      user_value(install::kAppsFeaturesKey, "DisplayName", platform::RegHive::LocalMachine));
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

const std::vector<std::string> kConfirmAndSetPin = {"key ENTER", "type 301 135790",
                                                    "type 302 135790", "key ENTER"};

TEST_F(SetupProgram, UacAcceptedInstallsForTheWholePc) {
  // An earlier install for this user, which the whole-PC install takes the place of.
  const SetupRan earlier = run("setup --quiet --per-user --server https://hub.test");
  ASSERT_EQ(earlier.code, 0) << earlier.out;
  ASSERT_TRUE(user_value("Software\\Microsoft\\Windows\\CurrentVersion\\Run", "Kestrovan"));
  answer_uac("accept");
  const SetupRan ran = run_answered("setup --server https://hub.test", kConfirmAndSetPin);
  ASSERT_EQ(ran.code, 0) << ran.out;
  const fs::path pf = machine_.root() / "drive_c" / "Program Files" / "Kestrovan";
  EXPECT_TRUE(fs::exists(pf / "KestrovanAgent.exe"));
  EXPECT_TRUE(fs::exists(pf / "Kestrovan.exe"));
  EXPECT_TRUE(fs::exists(pf / "Kestrovan.ico"));
  EXPECT_EQ(user_value(install::kAppsFeaturesKey, "DisplayName", platform::RegHive::LocalMachine),
            "Kestrovan");
  EXPECT_FALSE(user_value(install::kAppsFeaturesKey, "DisplayName"));
  EXPECT_FALSE(user_value("Software\\Microsoft\\Windows\\CurrentVersion\\Run", "Kestrovan"));
  EXPECT_FALSE(fs::exists(user_folder_));
  EXPECT_NE(machine_.read_json("tasks/tasks.json").dump().find("Kestrovan"), std::string::npos);
  EXPECT_NE(machine_.read_json("firewall.json").dump().find("Kestrovan direct access"),
            std::string::npos);
  // The administrator's part ended with the code of a full success.
  const std::string log = file_text(pf / "setup.log");
  EXPECT_NE(log.find("machine-setup ends code=20239"), std::string::npos) << log;
  // The lock service was installed for the program under Program Files.
  const std::string services = machine_.read_json("services.json").dump();
  EXPECT_NE(services.find("KestrovanLock"), std::string::npos) << services;
  EXPECT_NE(services.find("Program Files"), std::string::npos) << services;
  EXPECT_NE(user_setup_logs().find("the administrator's part of the install is done"),
            std::string::npos);
}

TEST_F(SetupProgram, UacDeclinedOrAnotherAccountInstallsForThisUser) {
  // The second setup finds the PIN the first one set, and does not ask for it again.
  const std::pair<const char*, std::vector<std::string>> runs[] = {
      {"decline", kConfirmAndSetPin}, {"other_account", {"key ENTER"}}};
  for (const auto& [answer, pages] : runs) {
    answer_uac(answer);
    const SetupRan ran = run_answered("setup --server https://hub.test", pages);
    ASSERT_EQ(ran.code, 0) << answer << ran.out;
    EXPECT_TRUE(fs::exists(user_folder_ / "KestrovanAgent.exe")) << answer;
    EXPECT_FALSE(fs::exists(machine_.root() / "drive_c" / "Program Files" / "Kestrovan" /
                            "KestrovanAgent.exe"))
        << answer;
    EXPECT_EQ(user_value(install::kAppsFeaturesKey, "DisplayName"), "Kestrovan") << answer;
    EXPECT_NE(user_setup_logs().find("why=Declined"), std::string::npos) << answer;
  }
  const std::string logs = user_setup_logs();
  EXPECT_NE(logs.find("no administrator's install: Windows did not run it as an administrator"),
            std::string::npos);
  EXPECT_NE(logs.find("the UAC prompt was answered with another account: not installed for it"),
            std::string::npos);
  EXPECT_NE(logs.find("this PC has a PIN already: not asked again"), std::string::npos);
}

TEST_F(SetupProgram, AFailedAdministratorsPartIsFinal) {
  answer_uac("accept");
  // Program Files\Kestrovan cannot be made: the elevated part fails with exit code 1.
  std::ofstream(machine_.drive_folder("Program Files") / "Kestrovan") << "in the way";
  const SetupRan ran = run_answered("setup --server https://hub.test", kConfirmAndSetPin);
  EXPECT_EQ(ran.code, 1) << ran.out;
  EXPECT_NE(ran.out.find("the administrator's part of the install failed (exit code 1); its log "
                         "is setup.log in "),
            std::string::npos)
      << ran.out;
  EXPECT_FALSE(fs::exists(user_folder_));
}

}  // namespace
}  // namespace kestrovan
