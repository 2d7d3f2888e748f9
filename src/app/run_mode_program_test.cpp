// The real program's `run` mode against the hub double: it reads its state files, connects, applies
// the fixed UDP port of the kept and of the sent settings, and a request to end makes it say
// goodbye with close code 1000 and "quit" and exit with 0. A fresh PC given --server pairs by code
// with the double first, with nobody at the console, and then connects with the new details.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/testing/program_processes.h"
#include "hub/testing/hub_double.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/services.h"
#include "platform/sim/testing/testing.h"
#include "state/config_paths.h"
#include "state/managed_file.h"
#include "state/streamer_config.h"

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

std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A simulated machine with a pairing to the hub double; start() runs the real program's `run`.
class RunModeProgram : public ::testing::Test {
 protected:
  // The single-instance lock is per pairing and machine-wide, so tests that run side by side
  // each pair as a PC of their own.
  static std::string streamer_id() {
    return fmt::format("0b5ad7c1-8e2f-4a6b-9c3d-{:012x}", static_cast<uint64_t>(::getpid()));
  }
  RunModeProgram() {
    certs_.write_authority(authority_);
    state::save_streamer_config(
        {hub_.base_url(), protocol::Uuid::parse(streamer_id()).value(), "secret-token", "desk"},
        config_);
  }
  // Starts `kestrovan-streamer [extra...] --config ... --log-file ... run --codec vp9` (or the
  // given `run` arguments), with nothing to read on its standard input.
  pid_t start(std::vector<std::string> extra = {},
              std::vector<std::string> run = {"run", "--codec", "vp9"}) {
    std::vector<std::string> args = {std::string(KESTROVAN_BINARY_DIR) +
                                     "/src/app/kestrovan-streamer"};
    args.insert(args.end(), extra.begin(), extra.end());
    for (const auto& a :
         {std::string("--config"), config_.string(), std::string("--log-file"), log_.string()})
      args.push_back(a);
    args.insert(args.end(), run.begin(), run.end());
    fs::create_directories(locks_);
    // The single-instance locks live in the runtime folder: one of this machine's own.
    const pid_t pid = app::testing::start_program(
        std::move(args),
        {{"SSL_CERT_FILE", authority_.string()}, {"XDG_RUNTIME_DIR", locks_.string()}});
    return pid;
  }

  platform::sim::TestMachine machine_;
  const hub::HubDoubleCertificates certs_ = hub::HubDoubleCertificates::make();
  const fs::path authority_ = machine_.root() / "authority.pem";
  hub::HubDouble hub_{{.cert = certs_.good}};
  const fs::path config_ = machine_.root() / "streamer.json";
  const fs::path log_ = machine_.root() / "run.log";
  const fs::path locks_ = machine_.root() / "runtime";
};

TEST_F(RunModeProgram, ConnectsAndQuitsWithAGoodbye) {
  // A damaged games.json beside it is read once at the start and reported; it is only a cache.
  std::ofstream(machine_.root() / "games.json") << "{\"games\": [";
  protocol::ManagedConfig kept;
  kept.policy.fixed_udp_port = 40123;
  state::save_managed_settings(state::managed_json_path(config_), kept);
  const pid_t pid = start();
  ASSERT_GT(pid, 0);

  auto peer = hub_.next_peer(20s);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->target(), "/ws?token=secret-token");
  EXPECT_NE(peer->next_text().value_or("").find(R"("type":"about")"), std::string::npos);
  peer->send_text(R"({"type":"managed","config":{"apps":[],"policy":{"fixed_udp_port":40124}}})");
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (file_text(log_).find("fixed UDP port for direct connections: 40124") ==
             std::string::npos &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);

  kill(pid, SIGTERM);
  const auto close = peer->wait_close(5s);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->code, 1000);
  EXPECT_EQ(close->reason, "quit");
  EXPECT_EQ(wait_exit(pid, 10s), 0);
  const std::string logged = file_text(log_);
  EXPECT_NE(logged.find("said goodbye to the server why=quit sent=true"), std::string::npos)
      << logged;
  EXPECT_EQ(logged.find("secret-token"), std::string::npos);
  EXPECT_NE(logged.find((machine_.root() / "games.json").string() + " is unreadable ("),
            std::string::npos)
      << logged;
  const auto kept_at = logged.find("fixed UDP port for direct connections: 40123");
  const auto sent_at = logged.find("fixed UDP port for direct connections: 40124");
  EXPECT_NE(kept_at, std::string::npos) << logged;
  EXPECT_NE(sent_at, std::string::npos) << logged;
  EXPECT_LT(kept_at, sent_at);
  // A fixed codec needs no decision: no "codec-choice" thread, no measurement.
  EXPECT_EQ(logged.find("measuring AV1 in software"), std::string::npos) << logged;
  EXPECT_FALSE(fs::exists(machine_.root() / "codec-choice.json"));
}

// The names of the process's threads, from /proc/<pid>/task/*/comm.
std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::string name = file_text(task.path() / "comm");
    if (!name.empty() && name.back() == '\n')
      name.pop_back();
    names.push_back(name);
  }
  return names;
}

// The hub link runs on the process's one runtime: one worker pool (threads that keep the
// program's own name), no task runtime of the WebRTC layer's own beside it.
TEST_F(RunModeProgram, RunsOnOneWorkerPool) {
  const pid_t pid = start();
  ASSERT_GT(pid, 0);
  auto peer = hub_.next_peer(20s);
  ASSERT_TRUE(peer);
  ASSERT_NE(peer->next_text().value_or("").find(R"("type":"about")"), std::string::npos);
  const std::vector<std::string> names = thread_names(pid);
  const std::string program = "kestrovan-strea";  // the name as the kernel keeps it
  const auto unnamed = static_cast<unsigned>(std::count(names.begin(), names.end(), program));
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  // The main thread and the workers, and a few helpers of their own (the timer thread, the
  // blocking pool's two, Asio's resolver thread and the like): never a second pool.
  EXPECT_GE(unnamed, 1 + workers) << fmt::format("{}", fmt::join(names, ", "));
  EXPECT_LE(unnamed, 1 + workers + 6) << fmt::format("{}", fmt::join(names, ", "));
  // Besides those, only the named threads of the run mode itself.
  const std::vector<std::string> named = {"launcher-watch"};
  for (const auto& name : names) {
    EXPECT_TRUE(name == program || name.starts_with("webrtc-rx") ||
                std::find(named.begin(), named.end(), name) != named.end())
        << name;
  }
  kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid, 10s), 0);
}

// With --codec auto the "codec-choice" thread measures the machine while the hub link runs.
TEST_F(RunModeProgram, AutoCodecDecidesBesideThePairingFile) {
  const pid_t pid = start({}, {"run"});
  ASSERT_GT(pid, 0);
  auto peer = hub_.next_peer(20s);
  ASSERT_TRUE(peer);
  const fs::path kept = machine_.root() / "codec-choice.json";
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(kept) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(fs::exists(kept));
  kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid, 10s), 0);
  EXPECT_NE(file_text(log_).find("no AV1 hardware encoder: measuring AV1 in software at 1920x1080"),
            std::string::npos)
      << file_text(log_);
}

// The apps manager in the run mode: the settings' apps are offered to the hub, and the server's
// registered apps replace them once its managed settings arrive.
TEST_F(RunModeProgram, OffersTheConfiguredAppsAndThenTheServers) {
  const fs::path settings = machine_.root() / "streamer.toml";
  std::ofstream(settings) << "[[apps.list]]\nname = \"Paint\"\ncommand = \"mspaint.exe\"\n";
  const pid_t pid = start({"--settings", settings.string()});
  ASSERT_GT(pid, 0);
  auto peer = hub_.next_peer(20s);
  ASSERT_TRUE(peer);
  // The id of `wanted` and the offered apps as "title/exe/registered" texts, from the next `apps`
  // message that lists it.
  const auto offered_with = [&](const std::string& wanted) {
    std::vector<std::string> offered;
    for (auto text = peer->next_text(20s); text; text = peer->next_text(20s)) {
      const auto message = nlohmann::json::parse(*text, nullptr, false);
      if (!message.is_object() || message.value("type", "") != "apps")
        continue;
      offered.clear();
      uint64_t id = 0;
      for (const auto& app : message["apps"]) {
        offered.push_back(app.value("title", "") + "/" + app.value("exe", "") + "/" +
                          std::to_string(app.value("registered", int64_t{-1})));
        if (app.value("title", "") == wanted)
          id = app.value("id", uint64_t{0});
      }
      if (id != 0)
        return std::pair(id, offered);
    }
    return std::pair(uint64_t{0}, offered);
  };
  const auto [paint, first] = offered_with("Paint");
  EXPECT_EQ(paint, 0x546d3ba739412853ULL);
  EXPECT_EQ(first, std::vector<std::string>{"Paint/mspaint.exe/-1"});
  peer->send_text(
      R"({"type":"managed","config":{"apps":[{"id":7,"name":"Notes","command":"notepad.exe",)"
      R"("args":[],"match_exe":null,"match_title":null}],"policy":{}}})");
  const auto [notes, second] = offered_with("Notes");
  EXPECT_EQ(notes & (uint64_t{1} << 62), uint64_t{1} << 62);
  EXPECT_EQ(second, std::vector<std::string>{"Notes/notepad.exe/7"});

  kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid, 10s), 0);
  EXPECT_NE(file_text(log_).find("1 app(s) can be started on request"), std::string::npos)
      << file_text(log_);
}

// A session request for an app the PC lists starts it on the machine; the hub's session_ended
// "viewer left" closes it at once.
TEST_F(RunModeProgram, StartsTheRequestedAppAndClosesItWhenTheViewerLeaves) {
  const auto app = machine_.sim_app(
      "Program Files/Acme/Acme.exe",
      {{"steps",
        {{{"window", {{"class", "AcmeMain"}, {"title", "Acme"}, {"frame", {100, 100, 900, 700}}}}}}}});
  const fs::path settings = machine_.root() / "streamer.toml";
  std::ofstream(settings) << "[apps]\nclose_grace_secs = 2\n[[apps.list]]\nname = \"Acme\"\ncommand = '"
                          << app.path.string() << "'\n";
  const pid_t pid = start({"--settings", settings.string()});
  ASSERT_GT(pid, 0);
  auto peer = hub_.next_peer(20s);
  ASSERT_TRUE(peer);
  uint64_t acme = 0;
  while (acme == 0) {
    const auto text = peer->next_text(20s);
    if (!text)
      break;
    const auto message = nlohmann::json::parse(*text, nullptr, false);
    if (!message.is_object() || message.value("type", "") != "apps")
      continue;
    for (const auto& a : message["apps"]) {
      if (a.value("title", "") == "Acme")
        acme = a.value("id", uint64_t{0});
    }
  }
  ASSERT_NE(acme, 0u);
  const std::string session = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  peer->send_text(fmt::format(
      R"({{"type":"session_request","session_id":"{}","viewer":"v@example.com","app":{},)"
      R"("viewport":{{"width":1080,"height":2340}},"ice":{{"servers":[],"relay_only":false}}}})",
      session, acme));
  bool accepted = false;
  while (!accepted) {
    const auto text = peer->next_text(20s);
    if (!text)
      break;
    const auto message = nlohmann::json::parse(*text, nullptr, false);
    accepted = message.is_object() && message.value("type", "") == "session_accept";
  }
  ASSERT_TRUE(accepted) << file_text(log_);
  // The app's window opens under the process the session started.
  const auto acme_pid = [&]() -> std::optional<uint32_t> {
    for (const auto w : platform::desktop().top_level_windows().windows) {
      const auto facts = platform::desktop().facts(w);
      if (facts && facts->title == "Acme" && facts->visible)
        return facts->pid;
    }
    return std::nullopt;
  };
  std::optional<uint32_t> started;
  for (auto until = std::chrono::steady_clock::now() + 20s;
       !started && std::chrono::steady_clock::now() < until; started = acme_pid())
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(started) << file_text(log_);
  const auto alive = [&] {
    for (const auto& p : platform::processes().list_processes()) {
      if (p.pid == *started)
        return true;
    }
    return false;
  };
  ASSERT_TRUE(alive());
  peer->send_text(fmt::format(R"({{"type":"session_ended","session_id":"{}","reason":"viewer left"}})",
                              session));
  for (auto until = std::chrono::steady_clock::now() + 20s;
       alive() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(alive()) << file_text(log_);

  kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid, 10s), 0);
  EXPECT_NE(file_text(log_).find("closing the app, as close_on_disconnect asks: closing 1 window(s)"),
            std::string::npos)
      << file_text(log_);
}

// A fresh PC: no streamer.json, and `run --server` pairs by code first.
class RunModeFreshPc : public RunModeProgram {
 protected:
  RunModeFreshPc() { fs::remove(config_); }

  std::vector<std::string> run_with_server() const {
    return {"run", "--codec", "vp9", "--server", hub_.base_url(), "--name", "Den"};
  }
  bool wait_logged(const std::string& text, std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (file_text(log_).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= until)
        return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
};

TEST_F(RunModeFreshPc, PairsWithNobodyAtTheConsoleThenConnectsWithTheNewDetails) {
  const fs::path settings = machine_.root() / "streamer.toml";
  std::ofstream(settings) << "[[apps.list]]\nname = \"Paint\"\ncommand = \"mspaint.exe\"\n";
  hub_.serve_pairing({.streamer_id = streamer_id(), .token = "paired-token", .owner = "Ada"});
  const pid_t pid = start({"--settings", settings.string()}, run_with_server());
  ASSERT_GT(pid, 0);

  auto peer = hub_.next_peer(30s);
  ASSERT_TRUE(peer) << file_text(log_);
  EXPECT_EQ(peer->target(), "/ws?token=paired-token");
  // The saved details are the ones the link connected with.
  const auto saved = state::load_streamer_config(config_);
  EXPECT_EQ(saved.streamer_id.to_string(), streamer_id());
  EXPECT_EQ(saved.token, "paired-token");
  EXPECT_EQ(saved.name, "Den");
  EXPECT_EQ(saved.server, hub_.base_url().substr(0, hub_.base_url().size() - 1));
  EXPECT_NE(peer->next_text().value_or("").find(R"("type":"about")"), std::string::npos);
  bool listed = false;
  while (!listed) {
    const auto text = peer->next_text(20s);
    if (!text)
      break;
    const auto message = nlohmann::json::parse(*text, nullptr, false);
    if (!message.is_object() || message.value("type", "") != "apps")
      continue;
    for (const auto& app : message["apps"])
      listed = listed || app.value("title", "") == "Paint";
  }
  EXPECT_TRUE(listed);
  // The pairing lock is free again while the streamer runs on.
  EXPECT_TRUE(platform::files().lock(locks_ / "Kestrovan-Streamer-pairing", true,
                                     platform::clock().steady_now()));

  // The claim was accepted by the automatic confirmer, once, for the code it was made for.
  const auto requests = hub_.pairing_requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/api/pairing");
  EXPECT_EQ(requests[0].body, R"({"name":"Den","confirms":true})");
  EXPECT_EQ(requests.back().target, "/api/pairing/poll");
  EXPECT_EQ(requests.back().body,
            R"({"code":"482913","poll_key":"pk-1","answer":{"claim":"claim-1","accept":true}})");
  const auto pairing_now = nlohmann::json::parse(
      file_text(state::pairing_now_path(config_)), nullptr, false);
  EXPECT_NE(pairing_now.dump().find("Ada"), std::string::npos) << pairing_now.dump();

  kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid, 10s), 0);
  const std::string logged = file_text(log_);
  const auto confirmed =
      logged.find("connecting to Ada's account: confirmed by starting `run --server`");
  const auto connected =
      logged.find("connected to the user's account pc=Den (" + streamer_id() + ")");
  EXPECT_NE(confirmed, std::string::npos) << logged;
  EXPECT_NE(connected, std::string::npos) << logged;
  EXPECT_LT(confirmed, connected);
  EXPECT_EQ(logged.find("paired-token"), std::string::npos);
}

TEST_F(RunModeFreshPc, AQuitBeforeThePairingEndsEndsWithSuccessAndSavesNothing) {
  hub_.serve_pairing({.streamer_id = streamer_id(), .token = "t", .waiting_polls = 1'000'000});
  const pid_t pid = start({}, run_with_server());
  ASSERT_GT(pid, 0);
  for (auto until = std::chrono::steady_clock::now() + 20s;
       hub_.pairing_requests().size() < 2 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  ASSERT_GE(hub_.pairing_requests().size(), 2u) << file_text(log_);
  kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid, 10s), 0);
  EXPECT_NE(file_text(log_).find("ending before the PC was connected, as asked"),
            std::string::npos)
      << file_text(log_);
  EXPECT_FALSE(fs::exists(config_));
  EXPECT_EQ(hub_.requests(), 0);
}

// A pairing file that is there but does not read is never paired over: the reading error ends it.
TEST_F(RunModeFreshPc, AnUnreadablePairingFileIsNotPairedOver) {
  std::ofstream(config_) << "{\"server\": ";
  hub_.serve_pairing({.streamer_id = streamer_id(), .token = "t"});
  const pid_t pid = start({}, run_with_server());
  ASSERT_GT(pid, 0);
  EXPECT_EQ(wait_exit(pid, 20s), 1);
  EXPECT_TRUE(hub_.pairing_requests().empty());
  EXPECT_EQ(file_text(config_), "{\"server\": ");
  EXPECT_FALSE(wait_logged("pairing code", 0ms));
}

// A copy started from the profile on a PC whose pairing moved to the administrators' folder
// neither pairs nor connects: with the logon task's streamer running it ends with 0, and without
// a logon task it ends with the error that says where the pairing went.
TEST_F(RunModeFreshPc, ACopyFromTheProfileOnAMovedPcEndsAfterItsStartChecks) {
  const fs::path admins = machine_.root() / "admins-state";
  fs::create_directories(admins);
  std::ofstream(config_.parent_path() / "moved-to-elevated.txt", std::ios::binary)
      << admins.string()
      << "\r\nThis PC's Kestrovan runs from the administrators' logon task "
         "(install-autostart --elevated); its pairing is in that folder.\r\n";
  hub_.serve_pairing({.streamer_id = streamer_id(), .token = "t"});

  pid_t pid = start({}, run_with_server());
  ASSERT_GT(pid, 0);
  EXPECT_EQ(wait_exit(pid, 20s), 1);
  std::string logged = file_text(log_);
  EXPECT_NE(logged.find("started from the profile on a PC that runs from the logon task args=--"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("(Missing); This PC's Kestrovan runs from the administrators' logon task: "
                        "install-autostart --elevated moved its pairing to " +
                        admins.string()),
            std::string::npos)
      << logged;

  machine_.write_json(
      "tasks/tasks.json",
      {{"tasks", {{"Kestrovan " + platform::machine().user().sid, {{"state", "running"}}}}}});
  fs::remove(log_);
  pid = start({}, run_with_server());
  ASSERT_GT(pid, 0);
  EXPECT_EQ(wait_exit(pid, 20s), 0);
  logged = file_text(log_);
  EXPECT_NE(logged.find("its streamer runs; this copy ends start=WasRunning"), std::string::npos)
      << logged;
  EXPECT_TRUE(hub_.pairing_requests().empty());
  EXPECT_FALSE(fs::exists(config_));
}

}  // namespace
}  // namespace kestrovan
