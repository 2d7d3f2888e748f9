// The real program's `run --tray` against the hub double on a simulated machine: its icon shows
// with the status as its tooltip, the menu's quit item ends it with a goodbye, and SIGTERM ends it
// by the signal, without one.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/testing/program_processes.h"
#include "base/testing/eventually_test_support.h"
#include "hub/testing/hub_double.h"
#include "platform/sim/sim_ui_commands.h"
#include "platform/sim/testing/testing.h"
#include "state/config_paths.h"
#include "state/managed_file.h"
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
        {hub_.base_url(), protocol::Uuid::parse(streamer_id()).value(), "secret-token", "desk"},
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
    args.insert(args.end(), run_args_.begin(), run_args_.end());
    fs::create_directories(locks_);
    const pid_t pid =
        app::testing::start_program(std::move(args), {{"SSL_CERT_FILE", authority_.string()},
                                                      {"KESTROVAN_LANG", "en"},
                                                      {"XDG_RUNTIME_DIR", locks_.string()}});
    return pid;
  }
  // The tray as ui/<pid>.json shows it, once the process answers and has its icon.
  nlohmann::json tray_of(pid_t pid) {
    nlohmann::json tray;
    (void)eventually(
        [&] {
          if (platform::sim::send_ui_command(machine_.root(), pid, "show") != "ok")
            return false;
          auto doc = nlohmann::json::parse(
              tray_file_text(machine_.root() / "ui" / fmt::format("{}.json", pid)), nullptr, false);
          if (!doc.is_object() || !doc.contains("tray") || doc["tray"]["icons"].empty())
            return false;
          tray = doc["tray"];
          return true;
        },
        20s, 20ms);
    return tray;
  }

  std::string streamer_id() const {
    return fmt::format("0b5ad7c1-8e2f-4a6b-9c3d-{:012x}",
                       static_cast<uint64_t>(::getpid()) + 0x7000);
  }

  std::vector<std::string> run_args_;  // after `run --codec vp9 --tray`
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
  auto tray = tray_of(pid);
  ASSERT_FALSE(tray.is_null()) << tray_file_text(log_);
  // Once connected, the connection line comes first; the line that names the program follows.
  const auto tip_of = [](const nlohmann::json& t) {
    return t.is_null() ? std::string() : t["icons"][0]["tooltip"].get<std::string>();
  };
  (void)eventually(
      [&] {
        if (tip_of(tray).starts_with("Connected to the server\n"))
          return true;
        tray = tray_of(pid);
        return false;
      },
      10s, 50ms);
  EXPECT_TRUE(tip_of(tray).starts_with("Connected to the server\nKestrovan")) << tray.dump();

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
  (void)eventually([&] { return ui("type 301 582093") == "ok"; }, 20s, 20ms);
  EXPECT_EQ(ui("type 302 582093"), "ok");
  EXPECT_EQ(ui("key ENTER"), "ok");
  const fs::path direct = machine_.root() / "direct";
  (void)eventually(
      [&] { return tray_file_text(direct / "audit.log").find("pc_pin_set") != std::string::npos; },
      20s, 20ms);
  const std::string audit = tray_file_text(direct / "audit.log");
  EXPECT_TRUE(fs::exists(direct / "pin.json"));
  EXPECT_NE(audit.find("\"pc_pin_set\""), std::string::npos) << audit;
  EXPECT_NE(audit.find("tray"), std::string::npos) << audit;
  EXPECT_EQ(audit.find("582093"), std::string::npos);
  // The balloon follows the audit record: wait for it rather than read the tray at once.
  const auto last_balloon_title = [&]() -> std::string {
    const auto tray = tray_of(pid);
    if (tray.is_null() || !tray.contains("balloons") || tray["balloons"].empty())
      return {};
    return tray["balloons"].back().value("title", "");
  };
  (void)eventually([&] { return last_balloon_title() == "Kestrovan \u00b7 PIN"; }, 20s, 20ms);
  EXPECT_EQ(last_balloon_title(), "Kestrovan \u00b7 PIN") << tray_of(pid).dump();
  kill(pid, SIGTERM);
  EXPECT_EQ(tray_wait_end(pid, 5s), 128 + SIGTERM);
}

// The pids of the streamer programs that run with `needle` on their command line.
std::vector<pid_t> tray_programs_with(const std::string& needle) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::string cmdline = tray_file_text(entry.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find("kestrovan-streamer") != std::string::npos &&
        cmdline.find(needle) != std::string::npos)
      found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

// Signing out at the tray: asked, the server's refusal answered by signing out here only, the
// pairing forgotten, the program started again to pair anew (only it told to wait for this one),
// and this one quits with a goodbye.
TEST_F(RunModeTrayProgram, SignOutStartsTheProgramAgainAndQuits) {
  const pid_t pid = start();
  ASSERT_GT(pid, 0);
  auto peer = hub_.next_peer(20s);
  ASSERT_TRUE(peer);
  ASSERT_FALSE(tray_of(pid).is_null()) << tray_file_text(log_);
  const auto ui = [&](std::string_view line) {
    return platform::sim::send_ui_command(machine_.root(), pid, line);
  };
  EXPECT_EQ(ui("menu 13"), "ok");
  EXPECT_EQ(ui("tray right"), "ok");
  (void)eventually([&] { return ui("click 1") == "ok"; }, 20s, 20ms);
  // The hub double does not take the PC off: the question whether to sign out here only.
  (void)eventually(
      [&] {
        return tray_file_text(log_).find(
                   "could not have the server take this PC off its account") != std::string::npos;
      },
      20s, 20ms);
  (void)eventually(
      [&] {
        if (!fs::exists(config_))
          return true;
        (void)ui("click 1");
        return false;
      },
      20s, 50ms);
  EXPECT_FALSE(fs::exists(config_));
  const auto close = peer->wait_close(10s);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->reason, "quit");
  EXPECT_EQ(tray_wait_end(pid, 10s), 0);
  const std::string logged = tray_file_text(log_);
  EXPECT_NE(logged.find("started again to pair anew: this one ends"), std::string::npos) << logged;
  // The tray holds the run mode's shared state, so the session is ended through the hub side.
  EXPECT_EQ(logged.find("ending the session at the PC: no hub yet"), std::string::npos) << logged;

  // The new program pairs anew with the server the pairing had; it alone was told to wait.
  const auto again = tray_programs_with(config_.string());
  ASSERT_FALSE(again.empty()) << logged;
  bool restarted = false, told_to_wait = false;
  for (const pid_t p : again) {
    std::string cmdline = tray_file_text(fs::path("/proc") / std::to_string(p) / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    restarted = restarted || cmdline.find(fmt::format("run --tray --server https://localhost:{}",
                                                      hub_.port())) != std::string::npos;
    told_to_wait = told_to_wait || tray_file_text(fs::path("/proc") / std::to_string(p) / "environ")
                                           .find("KESTROVAN_REPLACING=1") != std::string::npos;
  }
  EXPECT_TRUE(restarted);
  EXPECT_TRUE(told_to_wait);
  for (const pid_t p : again)
    kill(p, SIGKILL);
}

// A fresh PC given --server pairs first, the question whether to connect asked in the setup
// window that the tray's asker opens, the code announced by the tray.
TEST_F(RunModeTrayProgram, AFreshPcPairsThroughTheTraysQuestion) {
  fs::remove(config_);
  run_args_ = {"--server", hub_.base_url(), "--name", "Den"};
  hub_.serve_pairing({.streamer_id = streamer_id(), .token = "paired-token", .owner = "Ada"});
  const pid_t pid = start();
  ASSERT_GT(pid, 0);
  const auto ui = [&](std::string_view line) {
    return platform::sim::send_ui_command(machine_.root(), pid, line);
  };
  // The question opens once the code was claimed: "Connect".
  (void)eventually([&] { return ui("click 1") == "ok"; }, 30s, 20ms);
  auto peer = hub_.next_peer(30s);
  ASSERT_TRUE(peer) << tray_file_text(log_);
  EXPECT_EQ(peer->target(), "/ws?token=paired-token");
  EXPECT_EQ(state::load_streamer_config(config_).token, "paired-token");
  const auto tray = tray_of(pid);
  ASSERT_FALSE(tray.is_null()) << tray_file_text(log_);
  bool code_shown = false;
  for (const auto& balloon : tray["balloons"])
    code_shown =
        code_shown || balloon["text"].get<std::string>().find("482 913") != std::string::npos;
  EXPECT_TRUE(code_shown) << tray.dump();

  EXPECT_EQ(ui("menu 1"), "ok");
  EXPECT_EQ(ui("tray right"), "ok");
  EXPECT_EQ(tray_wait_end(pid, 10s), 0);
  const std::string logged = tray_file_text(log_);
  EXPECT_EQ(logged.find("not built"), std::string::npos) << logged;
  EXPECT_NE(logged.find("connected to the user's account pc=Den"), std::string::npos) << logged;
}

// A copy started from the profile on a PC whose pairing moved, with no logon task: the notice in
// the notification area, and a click on it sets the task up again for the moved pairing.
TEST_F(RunModeTrayProgram, AMovedPcsCopyShowsTheLogonTaskNotice) {
  const fs::path admins = machine_.root() / "admins-state";
  fs::create_directories(admins);
  fs::rename(config_, admins / "streamer.json");
  std::ofstream(config_.parent_path() / "moved-to-elevated.txt", std::ios::binary)
      << admins.string()
      << "\r\nThis PC's Kestrovan runs from the administrators' logon task "
         "(install-autostart --elevated); its pairing is in that folder.\r\n";
  const pid_t pid = start();
  ASSERT_GT(pid, 0);
  const auto tray = tray_of(pid);
  ASSERT_FALSE(tray.is_null()) << tray_file_text(log_);
  ASSERT_FALSE(tray["balloons"].empty()) << tray.dump();
  EXPECT_EQ(tray["balloons"].back()["title"], "Kestrovan is not running");
  EXPECT_NE(tray["balloons"].back()["text"].get<std::string>().find(
                "The task that starts it at sign-in is missing"),
            std::string::npos);
  EXPECT_EQ(platform::sim::send_ui_command(machine_.root(), pid, "tray left"), "ok");
  EXPECT_EQ(tray_wait_end(pid, 20s), 0);
  const std::string logged = tray_file_text(log_);
  EXPECT_NE(logged.find("the logon task's streamer is not running"), std::string::npos) << logged;
  EXPECT_NE(logged.find("asked to set the logon task up again"), std::string::npos) << logged;
  EXPECT_EQ(hub_.requests(), 0);
}

TEST_F(RunModeTrayProgram, TheMenuShowsTheFixedPortLineAndQuitLast) {
  protocol::ManagedConfig kept;
  kept.policy.fixed_udp_port = 40123;
  state::save_managed_settings(state::managed_json_path(config_), kept);
  const pid_t pid = start();
  ASSERT_GT(pid, 0);
  auto peer = hub_.next_peer(20s);
  ASSERT_TRUE(peer);
  ASSERT_FALSE(tray_of(pid).is_null()) << tray_file_text(log_);
  EXPECT_EQ(platform::sim::send_ui_command(machine_.root(), pid, "tray right"), "ok");
  nlohmann::json lines;
  (void)eventually(
      [&] {
        const auto tray = tray_of(pid);
        if (tray.contains("menu"))
          lines = tray["menu"]["lines"];
        return !lines.empty();
      },
      10s, 20ms);
  ASSERT_FALSE(lines.empty()) << tray_file_text(log_);
  size_t port_line = lines.size();
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].value("text", "") == "Fixed port for direct connections: UDP 40123")
      port_line = i;
  ASSERT_LT(port_line + 1, lines.size()) << lines.dump();
  EXPECT_TRUE(lines[port_line]["grey"].get<bool>()) << lines.dump();
  EXPECT_TRUE(lines[port_line + 1].value("separator", false)) << lines.dump();
  bool diagnostics = false;
  for (const auto& line : lines)
    diagnostics = diagnostics || (line.value("id", 0) == 3 && line["text"] == "Send diagnostics…");
  EXPECT_TRUE(diagnostics) << lines.dump();
  EXPECT_EQ(lines.back()["id"], 1) << lines.dump();
  EXPECT_EQ(lines.back()["text"], "Quit Kestrovan");
  kill(pid, SIGTERM);
  EXPECT_EQ(tray_wait_end(pid, 5s), 128 + SIGTERM);
}

}  // namespace
}  // namespace kestrovan
