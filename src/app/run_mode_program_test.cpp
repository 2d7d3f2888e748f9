// The real program's `run` mode against the hub double: it reads its state files, connects, applies
// the fixed UDP port of the kept and of the sent settings, and a request to end makes it say
// goodbye with close code 1000 and "quit" and exit with 0.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "hub/hub_double.h"
#include "platform/sim/testing.h"
#include "state/config_paths.h"
#include "state/managed_file.h"
#include "state/streamer_config.h"

extern char** environ;

namespace kestrovan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -2;
}

// The streamer's `run` with its pairing and log in the machine's root.
pid_t start_run(const platform::sim::TestMachine& machine,
                const fs::path& authority,
                const std::vector<std::string>& run_args) {
  const std::string program = std::string(KESTROVAN_BINARY_DIR) + "/src/app/kestrovan-streamer";
  std::vector<std::string> args = {program, "--config", (machine.root() / "streamer.json").string(),
                                   "--log-file", (machine.root() / "run.log").string()};
  args.insert(args.end(), run_args.begin(), run_args.end());
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  ::setenv("SSL_CERT_FILE", authority.c_str(), 1);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  ::unsetenv("SSL_CERT_FILE");
  return pid;
}

void save_pairing(const fs::path& config, const hub::HubDouble& hub) {
  state::save_streamer_config(
      {hub.base_url(), protocol::Uuid::parse("0b5ad7c1-8e2f-4a6b-9c3d-1e2f3a4b5c6d").value(),
       "secret-token", "desk"},
      config);
}

TEST(RunModeProgram, ConnectsAndQuitsWithAGoodbye) {
  platform::sim::TestMachine machine;
  const auto certs = hub::HubDoubleCertificates::make();
  const fs::path authority = machine.root() / "authority.pem";
  certs.write_authority(authority);
  hub::HubDouble hub({.cert = certs.good});

  const fs::path config = machine.root() / "streamer.json";
  save_pairing(config, hub);
  // A damaged games.json beside it is read once at the start and reported; it is only a cache.
  std::ofstream(machine.root() / "games.json") << "{\"games\": [";
  protocol::ManagedConfig kept;
  kept.policy.fixed_udp_port = 40123;
  state::save_managed_settings(state::managed_json_path(config), kept);
  const std::string log = (machine.root() / "run.log").string();
  const pid_t pid = start_run(machine, authority, {"run", "--codec", "vp9"});

  auto peer = hub.next_peer(20s);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->target(), "/ws?token=secret-token");
  EXPECT_NE(peer->next_text().value_or("").find(R"("type":"about")"), std::string::npos);
  peer->send_text(R"({"type":"managed","config":{"apps":[],"policy":{"fixed_udp_port":40124}}})");
  const fs::path log_path = log;
  const auto logged_now = [&] {
    std::ifstream in(log_path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (logged_now().find("fixed UDP port for direct connections: 40124") == std::string::npos &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);

  kill(pid, SIGTERM);
  const auto close = peer->wait_close(5s);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->code, 1000);
  EXPECT_EQ(close->reason, "quit");
  EXPECT_EQ(wait_exit(pid, 10s), 0);
  std::ifstream in(log);
  const std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(logged.find("said goodbye to the server why=quit sent=true"), std::string::npos)
      << logged;
  EXPECT_EQ(logged.find("secret-token"), std::string::npos);
  EXPECT_NE(logged.find((machine.root() / "games.json").string() + " is unreadable ("),
            std::string::npos)
      << logged;
  const auto kept_at = logged.find("fixed UDP port for direct connections: 40123");
  const auto sent_at = logged.find("fixed UDP port for direct connections: 40124");
  EXPECT_NE(kept_at, std::string::npos) << logged;
  EXPECT_NE(sent_at, std::string::npos) << logged;
  EXPECT_LT(kept_at, sent_at);
  // A fixed codec needs no decision: no "codec-choice" thread, no measurement.
  EXPECT_EQ(logged.find("measuring AV1 in software"), std::string::npos) << logged;
  EXPECT_FALSE(fs::exists(machine.root() / "codec-choice.json"));
}

// With --codec auto the "codec-choice" thread measures the machine while the hub link runs.
TEST(RunModeProgram, AutoCodecDecidesBesideThePairingFile) {
  platform::sim::TestMachine machine;
  const auto certs = hub::HubDoubleCertificates::make();
  const fs::path authority = machine.root() / "authority.pem";
  certs.write_authority(authority);
  hub::HubDouble hub({.cert = certs.good});
  save_pairing(machine.root() / "streamer.json", hub);
  const std::string log = (machine.root() / "run.log").string();
  const pid_t pid = start_run(machine, authority, {"run"});

  auto peer = hub.next_peer(20s);
  ASSERT_TRUE(peer);
  const fs::path kept = machine.root() / "codec-choice.json";
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(kept) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(fs::exists(kept));
  kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid, 10s), 0);
  std::ifstream in(log);
  const std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(logged.find("no AV1 hardware encoder: measuring AV1 in software at 1920x1080"),
            std::string::npos)
      << logged;
}

}  // namespace
}  // namespace kestrovan
