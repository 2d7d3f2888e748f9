// The streamer's side of a session's start: the built program runs `run` against the hub double on
// a fresh simulated machine, lists an app, and is sent a session_request for it. Timed from the
// request's send to the streamer's session_accept and to its offer arriving at the hub. A fresh
// machine, hub and streamer for every run; at least 7 runs (--benchmark_min_time does not apply:
// each iteration is one run). Prints median, p25-p75 and min-max of both steps.
//
// Needs the program and the simulated apps built beside it:
//   cmake --build build-ci-gcc --target kestrovan-streamer kestrovan-sim app_session_offer_bench
//   build-ci-gcc/bench/app_session_offer_bench
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "hub/testing/hub_double.h"
#include "platform/sim/testing/testing.h"
#include "state/streamer_config.h"

extern char** environ;

namespace kestrovan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 7;
constexpr char kSession[] = "67e55044-10b1-426f-9247-bb680e5fe0c8";

struct RunTimes {
  double accept_ms = 0;
  double offer_ms = 0;
  double window_ms = -1;  // from the streamer's log: session start to the app's window
};

// The time of day of a log line ("2026-12-17T20:15:44.471542Z ...") in milliseconds.
std::optional<double> line_time_ms(const std::string& line) {
  unsigned h = 0, m = 0;
  double sec = 0;
  if (line.size() < 27 || std::sscanf(line.c_str() + 11, "%2u:%2u:%lf", &h, &m, &sec) != 3)
    return std::nullopt;
  return (h * 3600.0 + m * 60.0 + sec) * 1000.0;
}

// How long the session waited for the app's window, by the streamer's own log lines.
double window_wait_ms(const fs::path& log) {
  std::ifstream in(log);
  std::optional<double> started, appeared;
  for (std::string line; std::getline(in, line);) {
    if (!started && line.find("session starting") != std::string::npos)
      started = line_time_ms(line);
    else if (started && !appeared && line.find("window appeared") != std::string::npos)
      appeared = line_time_ms(line);
  }
  return started && appeared && *appeared >= *started ? *appeared - *started : -1;
}

void end_program(pid_t pid) {
  kill(pid, SIGTERM);
  const auto until = Clock::now() + 10s;
  while (Clock::now() < until) {
    if (waitpid(pid, nullptr, WNOHANG) == pid)
      return;
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// The next message of `type` from the streamer; none when the link went quiet for 30 s.
std::optional<nlohmann::json> next_of(hub::HubDouble::Peer& peer,
                                      const std::function<bool(const nlohmann::json&)>& wanted) {
  for (auto text = peer.next_text(30s); text; text = peer.next_text(30s)) {
    auto message = nlohmann::json::parse(*text, nullptr, false);
    if (message.is_object() && wanted(message))
      return message;
  }
  return std::nullopt;
}

std::optional<RunTimes> one_run(const hub::HubDoubleCertificates& certs) {
  platform::sim::TestMachine machine;
  const fs::path authority = machine.root() / "authority.pem";
  certs.write_authority(authority);
  hub::HubDouble hub({.cert = certs.good});
  const fs::path config = machine.root() / "streamer.json";
  const std::string id =
      fmt::format("0b5ad7c1-8e2f-4a6b-9c3d-{:012x}", static_cast<uint64_t>(::getpid()));
  state::save_streamer_config({hub.base_url(), protocol::Uuid::parse(id).value(), "bench", "desk"},
                              config);
  const auto app = machine.sim_app(
      "Program Files/Acme/Acme.exe",
      {{"steps",
        {{{"window", {{"class", "AcmeMain"}, {"title", "Acme"}, {"frame", {100, 100, 900, 700}}}}}}}});
  const fs::path settings = machine.root() / "streamer.toml";
  std::ofstream(settings) << "[[apps.list]]\nname = \"Acme\"\ncommand = '" << app.path.string()
                          << "'\n";
  const fs::path locks = machine.root() / "runtime";
  fs::create_directories(locks);

  std::vector<std::string> args = {std::string(KESTROVAN_BINARY_DIR) + "/src/app/kestrovan-streamer",
                                   "--config", config.string(), "--settings", settings.string(),
                                   "--log-file", (machine.root() / "run.log").string(),
                                   "run", "--codec", "vp9"};
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  ::setenv("SSL_CERT_FILE", authority.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", locks.c_str(), 1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0)
    return std::nullopt;

  std::optional<RunTimes> times;
  if (auto peer = hub.next_peer(30s)) {
    uint64_t acme = 0;
    (void)next_of(*peer, [&](const nlohmann::json& m) {
      if (m.value("type", "") != "apps")
        return false;
      for (const auto& a : m["apps"]) {
        if (a.value("title", "") == "Acme")
          acme = a.value("id", uint64_t{0});
      }
      return acme != 0;
    });
    if (acme != 0) {
      const auto sent = Clock::now();
      peer->send_text(fmt::format(
          R"({{"type":"session_request","session_id":"{}","viewer":"v@example.com","app":{},)"
          R"("viewport":{{"width":1080,"height":2340}},"ice":{{"servers":[],"relay_only":false}}}})",
          kSession, acme));
      const auto ms = [&] {
        return std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
      };
      if (next_of(*peer, [](const auto& m) { return m.value("type", "") == "session_accept"; })) {
        RunTimes t;
        t.accept_ms = ms();
        if (next_of(*peer, [](const nlohmann::json& m) {
              return m.value("type", "") == "signal" && m.contains("payload") &&
                     m["payload"].value("kind", "") == "offer";
            })) {
          t.offer_ms = ms();
          times = t;
        }
      }
    }
  }
  end_program(pid);
  if (times)
    times->window_ms = window_wait_ms(machine.root() / "run.log");
  if (!times) {
    // The streamer's last lines say which step it did not get past.
    std::ifstream in(machine.root() / "run.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    const size_t from = lines.size() > 20 ? lines.size() - 20 : 0;
    for (size_t i = from; i < lines.size(); ++i)
      std::fprintf(stderr, "  %s\n", lines[i].c_str());
  }
  return times;
}

// "median 12.3 ms, p25-p75 11.0-14.1 ms, min-max 9.8-20.2 ms"
std::string spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto at = [&](double q) {
    const double pos = q * static_cast<double>(v.size() - 1);
    const size_t lo = static_cast<size_t>(pos);
    const size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
  };
  return fmt::format("median {:.1f} ms, p25-p75 {:.1f}-{:.1f} ms, min-max {:.1f}-{:.1f} ms",
                     at(0.5), at(0.25), at(0.75), v.front(), v.back());
}

void BM_SessionRequestToOffer(benchmark::State& state) {
  const auto certs = hub::HubDoubleCertificates::make();
  std::vector<double> accepts, offers, windows;
  for (auto _ : state) {
    const auto times = one_run(certs);
    if (!times) {
      state.SkipWithError("a run did not reach the offer");
      return;
    }
    accepts.push_back(times->accept_ms);
    offers.push_back(times->offer_ms);
    if (times->window_ms >= 0)
      windows.push_back(times->window_ms);
    state.SetIterationTime(times->offer_ms / 1000.0);
  }
  std::printf("session_request -> session_accept: %s\n", spread(accepts).c_str());
  std::printf("session_request -> offer at the hub: %s\n", spread(offers).c_str());
  // The offer follows the app's window; on the simulated machine the app takes its time to open it.
  if (!windows.empty())
    std::printf("  of which the session waited for the app's window: %s\n",
                spread(windows).c_str());
  std::sort(offers.begin(), offers.end());
  state.counters["offer_median_ms"] = offers[offers.size() / 2];
}
BENCHMARK(BM_SessionRequestToOffer)->Iterations(kRuns)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrovan
