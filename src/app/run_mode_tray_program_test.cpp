// The real program's `run --tray` against the hub double on a simulated machine: its icon shows
// with the status as its tooltip, the menu's quit item ends it with a goodbye, and SIGTERM ends it
// by the signal, without one.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/testing/program_processes.h"
#include "hub/testing/hub_double.h"
#include "platform/sim/sim_ui_commands.h"
#include "platform/sim/testing/testing.h"
#include "state/streamer_config.h"

namespace kestrovan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The exit code, or 128 + the signal that ended it; -2 when it was still running after `limit`.
int tray_wait_end(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -2;
}

std::string tray_file_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class RunModeTrayProgram : public ::testing::Test {
 protected:
  RunModeTrayProgram() {
    certs_.write_authority(authority_);
    state::save_streamer_config(
        {hub_.base_url(),
         protocol::Uuid::parse(fmt::format("0b5ad7c1-8e2f-4a6b-9c3d-{:012x}",
                                           static_cast<uint64_t>(::getpid()) + 0x7000))
             .value(),
         "secret-token", "desk"},
        config_);
  }
  pid_t start() {
    std::vector<std::string> args = {
        std::string(KESTROVAN_BINARY_DIR) + "/src/app/kestrovan-streamer",
        "--config",
        config_.string(),
        "--log-file",
        log_.string(),
        "run",
        "--codec",
        "vp9",
        "--tray"};
    fs::create_directories(locks_);
    const pid_t pid =
        app::testing::start_program(std::move(args), {{"SSL_CERT_FILE", authority_.string()},
                                                      {"KESTROVAN_LANG", "en"},
                                                      {"XDG_RUNTIME_DIR", locks_.string()}});
    return pid;
  }
  // The tray as ui/<pid>.json shows it, once the process answers and has its icon.
  nlohmann::json tray_of(pid_t pid) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      if (platform::sim::send_ui_command(machine_.root(), pid, "show") == "ok") {
        auto doc = nlohmann::json::parse(
            tray_file_text(machine_.root() / "ui" / fmt::format("{}.json", pid)), nullptr, false);
        if (doc.is_object() && doc.contains("tray") && !doc["tray"]["icons"].empty())
          return doc["tray"];
      }
      std::this_thread::sleep_for(20ms);
    }
    return {};
  }

  platform::sim::TestMachine machine_;
  const hub::HubDoubleCertificates certs_ = hub::HubDoubleCertificates::make();
  const fs::path authority_ = machine_.root() / "authority.pem";
  hub::HubDouble hub_{{.cert = certs_.good}};
  const fs::path config_ = machine_.root() / "streamer.json";
  const fs::path log_ = machine_.root() / "run.log";
  const fs::path locks_ = machine_.root() / "runtime";
};

TEST_F(RunModeTrayProgram, TheMenusQuitEndsItWithAGoodbye) {
  const pid_t pid = start();
  ASSERT_GT(pid, 0);
  auto peer = hub_.next_peer(20s);
  ASSERT_TRUE(peer);
  const auto tray = tray_of(pid);
  ASSERT_FALSE(tray.is_null()) << tray_file_text(log_);
  // The status line names the program (once connected, the connection line comes before it).
  EXPECT_NE(tray["icons"][0]["tooltip"].get<std::string>().find("Kestrovan \u2014 "),
            std::string::npos)
      << tray.dump();

  EXPECT_EQ(platform::sim::send_ui_command(machine_.root(), pid, "menu 1"), "ok");
  EXPECT_EQ(platform::sim::send_ui_command(machine_.root(), pid, "tray right"), "ok");
  const auto close = peer->wait_close(10s);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->code, 1000);
  EXPECT_EQ(close->reason, "quit");
  EXPECT_EQ(tray_wait_end(pid, 10s), 0);
  const std::string logged = tray_file_text(log_);
  const auto quit_at = logged.find("quit from the tray icon");
  EXPECT_NE(quit_at, std::string::npos) << logged;
  EXPECT_NE(logged.find("ending, as asked", quit_at), std::string::npos) << logged;
}

TEST_F(RunModeTrayProgram, SigtermEndsItByTheSignalWithoutAGoodbye) {
  const pid_t pid = start();
  ASSERT_GT(pid, 0);
  auto peer = hub_.next_peer(20s);
  ASSERT_TRUE(peer);
  ASSERT_FALSE(tray_of(pid).is_null()) << tray_file_text(log_);
  kill(pid, SIGTERM);
  EXPECT_EQ(tray_wait_end(pid, 1s), 128 + SIGTERM);
  EXPECT_FALSE(peer->wait_close(2s));
  EXPECT_NE(tray_file_text(log_).find("the console tells this program to end"), std::string::npos)
      << tray_file_text(log_);
}

TEST_F(RunModeTrayProgram, SetPinFromTheMenu) {
  const pid_t pid = start();
  ASSERT_GT(pid, 0);
  auto peer = hub_.next_peer(20s);
  ASSERT_TRUE(peer);
  ASSERT_FALSE(tray_of(pid).is_null()) << tray_file_text(log_);
  const auto ui = [&](std::string_view line) {
    return platform::sim::send_ui_command(machine_.root(), pid, line);
  };
  EXPECT_EQ(ui("menu 4"), "ok");
  EXPECT_EQ(ui("tray right"), "ok");
  // The PIN page opens on the "pin" thread; typing waits until its boxes are there.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (ui("type 301 582093") != "ok" && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ui("type 302 582093"), "ok");
  EXPECT_EQ(ui("key ENTER"), "ok");
  const fs::path direct = machine_.root() / "direct";
  while (tray_file_text(direct / "audit.log").find("pc_pin_set") == std::string::npos &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  const std::string audit = tray_file_text(direct / "audit.log");
  EXPECT_TRUE(fs::exists(direct / "pin.json"));
  EXPECT_NE(audit.find("\"pc_pin_set\""), std::string::npos) << audit;
  EXPECT_NE(audit.find("tray"), std::string::npos) << audit;
  EXPECT_EQ(audit.find("582093"), std::string::npos);
  const auto tray = tray_of(pid);
  ASSERT_FALSE(tray.is_null()) << tray_file_text(log_);
  EXPECT_EQ(tray["balloons"].back()["title"], "Kestrovan \u00b7 PIN") << tray.dump();
  kill(pid, SIGTERM);
  EXPECT_EQ(tray_wait_end(pid, 5s), 128 + SIGTERM);
}

}  // namespace
}  // namespace kestrovan
