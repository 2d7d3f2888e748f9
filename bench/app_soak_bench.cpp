// One `run` through many sessions in a row, with faults: the built program runs `run` against the
// hub double on a simulated machine, and a fresh headless Chromium page (the phone, in a network
// namespace of its own joined by a veth pair) takes each session: it connects, streams, and the
// viewer leaves. Faults on a fixed schedule: every 7th session the selected pair is dropped by
// nftables for 3 s (the session mends it with an ICE restart), every 10th the app's process is
// killed mid-session (the session tells the viewer "app_closed" and ends), every 15th the hub's
// WebSocket is dropped after the session (the connect loop's back-off and reconnect), every 20th
// the viewer vanishes without session_ended (the session ends by its own rules). PIN on for a
// stretch of sessions (set beside the running program, cleared after it), the phone's side of the
// exchange played by tests/peers/pin_hub_phone.py through the hub double: the right PIN must be
// admitted and stream (its offer and answer bound to the exchange's keys), the one wrong PIN
// among them refused with "pin wrong".
//
// After session 1 and every 10th after it: the program's resident memory, open descriptors and
// threads (from /proc); for every session its WARN and ERROR lines, its session_stats at the hub,
// its first-frame time and its end. Prints a table and the growth of each figure, and fails when
// one grows: memory more than 5 MiB after session 10, descriptors or threads more than 2 from
// session 1, the first-frame median of the last 50 above 1.2x that of sessions 2-51.
//
//   build/bench/app_soak_bench                    300 sessions
//   build/bench/app_soak_bench --sessions 20      the short form (each fault at least once)
//   build/bench/app_soak_bench --minutes 60       one long session, sampled every minute
//   --codec av1|vp9 (vp9 by default); KESTROVAN_BENCH_LOG_DIR=<dir> keeps the streamer's log.
//
// The short form's schedule is compressed so that 20 sessions hold every fault: see schedule().
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/testing/viewer_test_harness.h"
#include "core/log_filter.h"
#include "pin/testing/pin_hub_phone.h"

namespace kestrovan {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using hub::testing::ChromiumViewer;
using hub::testing::NftTable;
using hub::testing::PhoneNetwork;
using hub::testing::StreamerUnderTest;

constexpr char kSoakPin[] = "582093";
constexpr char kWrongPin[] = "794013";

long env_number(const char* name, long otherwise) {
  const char* text = std::getenv(name);
  return text ? std::strtol(text, nullptr, 10) : otherwise;
}
std::string env_text(const char* name, const char* otherwise) {
  const char* text = std::getenv(name);
  return text ? text : otherwise;
}

// The program's pid: the child of this process that runs kestrovan-streamer.
pid_t streamer_pid() {
  DIR* dir = ::opendir("/proc");
  if (!dir)
    return -1;
  pid_t found = -1;
  while (dirent* e = ::readdir(dir)) {
    const pid_t pid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
    if (pid <= 0)
      continue;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
    if (ec || exe.filename() != "kestrovan-streamer")
      continue;
    const std::string stat = hub::testing::read_text(fmt::format("/proc/{}/stat", pid));
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
      continue;
    int parent = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 &&
        parent == ::getpid()) {
      found = pid;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

struct ProcessSample {
  double rss_mib = 0;
  long fds = 0;
  long threads = 0;
  long zombies = 0;  // children of the program that ended and were not collected
};

ProcessSample sample_process(pid_t pid) {
  ProcessSample s;
  const std::string status = hub::testing::read_text(fmt::format("/proc/{}/status", pid));
  if (const size_t at = status.find("VmRSS:"); at != std::string::npos)
    s.rss_mib = std::strtod(status.c_str() + at + 6, nullptr) / 1024.0;
  if (const size_t at = status.find("Threads:"); at != std::string::npos)
    s.threads = std::strtol(status.c_str() + at + 8, nullptr, 10);
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++s.fds;
  if (DIR* dir = ::opendir("/proc")) {
    while (dirent* e = ::readdir(dir)) {
      const long child = std::strtol(e->d_name, nullptr, 10);
      if (child <= 0)
        continue;
      const std::string stat = hub::testing::read_text(fmt::format("/proc/{}/stat", child));
      const size_t close = stat.rfind(')');
      char state = 0;
      int parent = 0;
      if (close != std::string::npos &&
          std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == pid &&
          state == 'Z')
        ++s.zombies;
    }
    ::closedir(dir);
  }
  return s;
}

// Samples until the thread count has held for a second (a session's threads go as its end's
// jobs finish), at most `limit`.
ProcessSample settled_sample(pid_t pid, std::chrono::milliseconds limit = 8s) {
  const auto until = SteadyClock::now() + limit;
  ProcessSample last = sample_process(pid);
  auto held_since = SteadyClock::now();
  while (SteadyClock::now() < until) {
    std::this_thread::sleep_for(250ms);
    const auto now = sample_process(pid);
    if (now.threads != last.threads || now.fds != last.fds)
      held_since = SteadyClock::now();
    last = now;
    if (SteadyClock::now() - held_since >= 1s)
      break;
  }
  return last;
}

enum class Fault { None, PairDropped, AppKilled, ViewerVanishes };

struct Schedule {
  Fault during = Fault::None;
  bool hub_dropped_after = false;
  std::optional<bool> pin;  // PIN on for this session: the phone gives the right one (true) or not
};

// Every 7th session the pair dropped, every 10th the app killed, every 15th the hub's socket
// dropped after it, every 20th the viewer vanishes (the 20th is also a 10th: the app is killed
// in the 10th, 30th, ..., the viewer vanishes in the 20th, 40th, ...). The short form (20
// sessions or fewer) moves the faults to the 3rd, 5th, 7th and 9th so that each comes at least
// once and the later sessions show whether anything stayed behind. PIN on for sessions 10 to 12
// of the short form and 31 to 34 of a longer one, a wrong PIN in the second to last of them.
Schedule schedule(int session, int sessions) {
  Schedule s;
  if (sessions <= 20) {
    if (session >= 10 && session <= 12)
      s.pin = session != 11;
    if (session == 3 || session == 13)
      s.during = Fault::PairDropped;
    if (session == 5 || session == 15)
      s.during = Fault::AppKilled;
    if (session == 9)
      s.during = Fault::ViewerVanishes;
    s.hub_dropped_after = session == 7 || session == 17;
    return s;
  }
  if (session % 7 == 0)
    s.during = Fault::PairDropped;
  if (session % 10 == 0)
    s.during = session % 20 == 0 ? Fault::ViewerVanishes : Fault::AppKilled;
  s.hub_dropped_after = session % 15 == 0;
  if (session >= 31 && session <= 34)
    s.pin = session != 33;
  return s;
}
const char* fault_name(Fault f) {
  switch (f) {
    case Fault::None:
      return "-";
    case Fault::PairDropped:
      return "pair dropped";
    case Fault::AppKilled:
      return "app killed";
    case Fault::ViewerVanishes:
      return "viewer gone";
  }
  return "?";
}
const char* what_of(const Schedule& s) {
  if (s.pin)
    return *s.pin ? "right PIN" : "wrong PIN";
  return fault_name(s.during);
}

struct SessionResult {
  int number = 0;
  Schedule faults;
  bool streamed = false;       // the viewer decoded pictures
  bool mended = false;         // pair dropped: pictures again after the ICE restart
  bool told_closed = false;    // app killed: "app_closed" reached the viewer
  std::string end_reason;      // the streamer's end_session reason, when it sent one
  bool stats = false;          // its session_stats reached the hub
  bool pin_proven = false;     // PIN on: the PC's confirmation held for the phone
  bool offer_bound = false;    // PIN on: the phone found the offer bound to the exchange's keys
  double first_frame_ms = -1;  // from the request
  double end_ms = -1;          // app killed or viewer gone: from the fault to the session's end
  long warns = 0;
  long errors = 0;
  std::optional<ProcessSample> sample;
};

// A sanitizer's allocator (its quarantine, its shadow memory) says nothing of the program's own
// memory: under one the resident memory is shown but not judged.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryJudged = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kMemoryJudged = false;
#else
constexpr bool kMemoryJudged = true;
#endif
#else
constexpr bool kMemoryJudged = true;
#endif

// What the encoder put out, summed from the capture-encode thread's DEBUG lines ("the encoder's
// output in the last 5s frames=F bytes=B ms=T") of the log from byte `from` on.
struct EncoderOutput {
  uint64_t frames = 0;
  uint64_t bytes = 0;
  uint64_t ms = 0;
  double kbit_per_s() const { return ms ? static_cast<double>(bytes) * 8 / ms : 0; }
  double fps() const { return ms ? static_cast<double>(frames) * 1000 / ms : 0; }
};
EncoderOutput encoder_output(const std::string& log, size_t from) {
  EncoderOutput out;
  const auto number = [](std::string_view line, std::string_view name) -> uint64_t {
    const size_t at = line.find(name);
    return at == std::string_view::npos
               ? 0
               : std::strtoull(std::string(line.substr(at + name.size(), 24)).c_str(), nullptr, 10);
  };
  for (size_t at = from; at < log.size();) {
    const size_t end = std::min(log.find('\n', at), log.size());
    const std::string_view line(log.data() + at, end - at);
    if (line.find("the encoder's output in the last 5s") != std::string_view::npos) {
      out.frames += number(line, " frames=");
      out.bytes += number(line, " bytes=");
      out.ms += number(line, " ms=");
    }
    at = end + 1;
  }
  return out;
}

double median_of(std::vector<double> v) {
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

class Soak {
 public:
  Soak() {
    // The app is the hub's (a managed PC's list), as the hub's session_stats come only to a
    // managed PC; the settings list none.
    const auto app = pc_.machine().sim_app(
        "Program Files/Acme/Acme.exe",
        {{"steps",
          {{{"window",
             {{"class", "AcmeMain"}, {"title", "Acme"}, {"frame", {100, 100, 900, 700}}}}}}}});
    managed_ = nlohmann::json{
        {"type", "managed"},
        {"config",
         {{"apps",
           {{{"id", 7},
             {"name", "Acme"},
             {"command", app.path.string()},
             {"args", nlohmann::json::array()},
             {"match_exe", nullptr},
             {"match_title", nullptr}}}},
          {"policy", nlohmann::json::object()},
          {"session_stats",
           true}}}}.dump();
    pc_.start({"run", "--codec", env_text("KESTROVAN_SOAK_CODEC", "vp9")});
  }
  ~Soak() {
    if (const char* dir = std::getenv("KESTROVAN_BENCH_LOG_DIR")) {
      std::filesystem::create_directories(dir);
      std::ofstream(std::filesystem::path(dir) / fmt::format("soak-{}.log", ::getpid()))
          << pc_.log();
    }
  }

  bool begin() {
    if (!phone_.ready() || !connect())
      return false;
    app_ = pc_.app_id("Acme");
    pid_ = streamer_pid();
    return app_ != 0 && pid_ > 0;
  }
  StreamerUnderTest& pc() { return pc_; }
  pid_t pid() const { return pid_; }

  // PIN on (or off) beside the running program: `pin set` (or `pin clear`) on its files, which
  // it reads again every 2 s; it then ends its hub connection to tell of the change and connects
  // again at once, its `about` carrying the PIN's salt (none once cleared).
  bool turn_pin(bool on) {
    const std::filesystem::path in = pc_.root() / "pin-in.txt";
    std::ofstream(in) << kSoakPin << "\n";
    const std::string line = std::string(KESTROVAN_BINARY_DIR) +
                             "/src/app/kestrovan-streamer --config " + pc_.config_path().string() +
                             (on ? " pin set --stdin <" + in.string() : " pin clear </dev/null") +
                             " >/dev/null 2>&1";
    const int status = std::system(line.c_str());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !connect(60s))
      return false;
    const auto about =
        pc_.wait_sent([](const nlohmann::json& m) { return m.value("type", "") == "about"; });
    if (!about)
      return false;
    salt_ = about->contains("pin") ? (*about)["pin"].value("salt", "") : "";
    return on != salt_.empty();
  }

  SessionResult one_session(int number, Schedule faults, nlohmann::json more = {}) {
    SessionResult r;
    r.number = number;
    r.faults = faults;
    const size_t log_from = pc_.log().size();
    // A wrong PIN gets no further than the exchange: no viewer for it.
    const bool wrong_pin = faults.pin == false;
    std::unique_ptr<ChromiumViewer> viewer;
    if (!wrong_pin) {
      viewer = std::make_unique<ChromiumViewer>(pc_, 400, phone_.launcher());
      if (!viewer->ready())
        return r;
      viewer->takes_ice_restarts = true;
    }
    const auto asked = SteadyClock::now();
    pc_.request_session(app_, {{"servers", nlohmann::json::array()}, {"relay_only", false}},
                        more.is_null() ? nlohmann::json::object() : more);
    const std::string session = pc_.session_id();
    bool ended_by_streamer = false;
    if (faults.pin) {
      prove_pin(session, *faults.pin, r);
      if (viewer)
        viewer->shape_answer = [this, &r, session](nlohmann::json& answer) {
          bind_answer(session, answer, r);
        };
      else
        ended_by_streamer = wait_until([&] { return ended(session); }, 30s);
    }
    if (viewer)
      r.streamed = viewer->run_until([&] { return viewer->saw("videoFrame"); }, 40s);
    if (r.streamed)
      r.first_frame_ms =
          std::chrono::duration<double, std::milli>(SteadyClock::now() - asked).count();
    if (r.streamed)
      (void)viewer->run_until([] { return false; }, 2s);  // 2 s of streaming

    if (r.streamed && faults.during == Fault::PairDropped) {
      if (const auto pair = viewer->selected_pair()) {
        const auto port = std::to_string(pair->local.value("port", 0));
        const auto decoded = hub::testing::frames_decoded(*viewer);
        {
          NftTable rules("kestrovan_soak");
          (void)rules.add("out", "udp dport " + port + " drop");
          (void)rules.add("in", "udp sport " + port + " drop");
          (void)viewer->run_until([] { return false; }, 3s);
        }
        r.mended = viewer->run_until(
            [&] { return hub::testing::frames_decoded(*viewer) > decoded + 10; }, 40s);
      }
    }
    if (r.streamed && faults.during == Fault::AppKilled) {
      pid_t app_pid = 0;
      const auto desktop = pc_.machine().read_json("desktop/windows.json");
      for (const auto& w : desktop["windows"])
        if (w.value("class", "") == "AcmeMain" && w.value("pid", 0u) != 0)
          app_pid = static_cast<pid_t>(w.value("pid", 0u));
      const auto killed = SteadyClock::now();
      if (app_pid > 0 && ::kill(app_pid, SIGKILL) == 0) {
        (void)viewer->run_until(
            [&] { return !viewer->input_events("app_closed").empty() && ended(session); }, 120s);
        r.told_closed = !viewer->input_events("app_closed").empty();
        r.end_ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - killed).count();
        ended_by_streamer = ended(session);
      }
    }
    if (faults.during == Fault::ViewerVanishes) {
      viewer.reset();  // the browser goes without a word
      const auto gone = SteadyClock::now();
      ended_by_streamer = wait_until([&] { return ended(session); }, 180s);
      r.end_ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - gone).count();
    }
    if (!ended_by_streamer)
      pc_.end_session();
    // A session refused before it connected has no statistics.
    r.stats = !wrong_pin && wait_until([&] { return stats_of(session); }, 30s);
    for (const auto& m : pc_.sent_of("end_session"))
      if (m.value("session_id", "") == session)
        r.end_reason = m.value("reason", "");
    viewer.reset();

    const std::string log = pc_.log();
    for (size_t at = log_from; at < log.size();) {
      const size_t end = log.find('\n', at);
      const std::string_view line(log.data() + at,
                                  (end == std::string::npos ? log.size() : end) - at);
      if (line.find(" WARN ") != std::string_view::npos)
        ++r.warns;
      if (line.find(" ERROR ") != std::string_view::npos)
        ++r.errors;
      at = end == std::string::npos ? log.size() : end + 1;
    }
    if (faults.hub_dropped_after) {
      pc_.link().drop();
      if (!connect(90s))
        ADD_FAILURE() << "the program did not come back to the hub after its socket dropped";
    }
    return r;
  }

 private:
  // The program's WebSocket, and the hub's word that it takes session_stats (as a managed PC's).
  bool connect(std::chrono::milliseconds limit = 60s) {
    if (!pc_.connect(limit))
      return false;
    pc_.link().send_text(managed_);
    return true;
  }
  // The phone's side of the PIN exchange, relayed as the hub does: its pin_a, the PC's pin_b, its
  // confirmation (of a wrong PIN when `right` is false). `pin_proven` when the PC's confirmation
  // held for the phone.
  void prove_pin(const std::string& session, bool right, SessionResult& r) {
    (void)pin_phone_.ask({{"op", "start"},
                          {"pin", right ? kSoakPin : kWrongPin},
                          {"salt", salt_},
                          {"viewer", "v@example.com"},
                          {"streamer", pc_.streamer_id()},
                          {"session", session},
                          {"app", app_}});
    const auto of_session = [&](const nlohmann::json& m, std::string_view type) {
      return m.value("session_id", "") == session && m.value("type", "") == type;
    };
    const auto accepted = pc_.wait_sent([&](const nlohmann::json& m) {
      return of_session(m, "session_accept") || of_session(m, "end_session");
    });
    if (!accepted || !of_session(*accepted, "session_accept"))
      return;
    pc_.send_signal(pin_phone_.ask({{"op", "pin_a"}})["payload"]);
    const auto pin_b = pc_.wait_sent([&](const nlohmann::json& m) {
      return (of_session(m, "signal") && m["payload"].value("kind", "") == "pin_b") ||
             of_session(m, "end_session");
    });
    if (!pin_b || !of_session(*pin_b, "signal"))
      return;
    const auto confirm = pin_phone_.ask({{"op", "pin_b"}, {"payload", (*pin_b)["payload"]}});
    r.pin_proven = confirm.value("cb_ok", false);
    pc_.send_signal(confirm["payload"]);
  }
  // Chromium's answer bound by the phone to the offer it answers; `offer_bound` when that offer's
  // own bind held for the phone.
  void bind_answer(const std::string& session, nlohmann::json& answer, SessionResult& r) {
    nlohmann::json offer;
    for (const auto& m : pc_.sent_of("signal"))
      if (m.value("session_id", "") == session && m["payload"].value("kind", "") == "offer" &&
          m["payload"].value("generation", 0u) == answer.value("generation", 0u))
        offer = m["payload"];
    if (offer.is_null())
      return;
    r.offer_bound = pin_phone_.ask({{"op", "offer"}, {"payload", offer}}).value("bind_ok", false);
    const auto bound = pin_phone_.ask({{"op", "answer"}, {"payload", answer}, {"offer", offer}});
    if (bound.contains("payload"))
      answer = bound["payload"];
    else
      ADD_FAILURE() << "the phone did not bind the answer: " << bound.dump();
  }
  bool ended(const std::string& session) const {
    for (const auto& m : pc_.sent_of("end_session"))
      if (m.value("session_id", "") == session)
        return true;
    return false;
  }
  bool stats_of(const std::string& session) const {
    for (const auto& m : pc_.sent_of("session_stats"))
      if (m.contains("stats") && m["stats"].value("session_id", "") == session)
        return true;
    return false;
  }
  // Reads the program's messages (pinging the hub's way) until `done` or `limit`.
  template <class Done>
  bool wait_until(Done done, std::chrono::milliseconds limit) {
    const auto until = SteadyClock::now() + limit;
    while (!done()) {
      if (SteadyClock::now() > until)
        return false;
      pc_.keep_alive();
      (void)pc_.next_sent(100ms);
    }
    return true;
  }

  pin::testing::PinHubPhone pin_phone_;  // before the program and the browsers: none of theirs
  PhoneNetwork phone_;
  StreamerUnderTest pc_;
  std::string managed_;  // the hub's managed message: the app and session_stats on
  uint64_t app_ = 0;
  pid_t pid_ = -1;
  std::string salt_;  // the PIN's, from the program's latest `about`
};

// What the soak needs beyond the build: Chromium and its driver, nft; empty when all are there.
std::string missing_tools() {
  if (!webrtc::testing::chromium_peer_available())
    return "chromium or playwright-core missing: run tools/install-test-peers";
  if (!NftTable::available())
    return "nft is missing";
  if (!pin::testing::PinHubPhone().runs())
    return "the python PIN phone does not run (python3-cryptography, argon2)";
  return {};
}

// Skips without the tools, and fails without them under CI.
#define SOAK_REQUIRE_TOOLS()                                      \
  do {                                                            \
    if (const auto missing = missing_tools(); !missing.empty()) { \
      if (std::getenv("CI"))                                      \
        FAIL() << missing;                                        \
      GTEST_SKIP() << missing;                                    \
    }                                                             \
  } while (false)

TEST(AppSoak, SessionsInARowWithFaults) {
  if (env_number("KESTROVAN_SOAK_MINUTES", 0) > 0)
    GTEST_SKIP() << "the long session runs instead";
  SOAK_REQUIRE_TOOLS();
  if (auto status = webrtc::testing::rerun_in_network_namespace()) {
    EXPECT_EQ(*status, 0);
    return;
  }
  const int sessions = static_cast<int>(env_number("KESTROVAN_SOAK_SESSIONS", 300));
  Soak soak;
  ASSERT_TRUE(soak.begin()) << soak.pc().log_tail();
  std::vector<SessionResult> results;
  const auto started = SteadyClock::now();
  bool pin_on = false;
  for (int n = 1; n <= sessions; ++n) {
    const Schedule plan = schedule(n, sessions);
    if (plan.pin.has_value() != pin_on) {
      pin_on = !pin_on;
      ASSERT_TRUE(soak.turn_pin(pin_on))
          << "the PIN was not turned " << (pin_on ? "on" : "off") << "\n"
          << soak.pc().log_tail();
    }
    auto r = soak.one_session(n, plan);
    if (n == 1 || n % 10 == 0 || n == sessions)
      r.sample = settled_sample(soak.pid());
    std::fprintf(
        stderr,
        "session %3d %-12s streamed %d, first frame %6.0f ms, mended %d, told %d, "
        "end %-14s after %.0f ms, stats %d, WARN %ld ERROR %ld%s%s\n",
        n, what_of(r.faults), r.streamed, r.first_frame_ms, r.mended, r.told_closed,
        r.end_reason.empty() ? "(hub ended it)" : r.end_reason.c_str(), r.end_ms, r.stats, r.warns,
        r.errors,
        r.sample
            ? fmt::format(", RSS {:.1f} MiB, fds {}, threads {}, zombies {}", r.sample->rss_mib,
                          r.sample->fds, r.sample->threads, r.sample->zombies)
                  .c_str()
            : "",
        r.faults.pin
            ? fmt::format(", PIN proven {}, offer bound {}", r.pin_proven, r.offer_bound).c_str()
            : "");
    results.push_back(std::move(r));
  }
  const double minutes = std::chrono::duration<double>(SteadyClock::now() - started).count() / 60.0;

  std::printf("\n%d sessions in %.1f min (codec %s, MALLOC_ARENA_MAX %s)\n", sessions, minutes,
              env_text("KESTROVAN_SOAK_CODEC", "vp9").c_str(),
              env_text("MALLOC_ARENA_MAX", "unset").c_str());
  std::printf(
      "| session | fault | RSS MiB | fds | threads | zombies | WARN | ERROR | first frame ms |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  const ProcessSample* first = nullptr;
  const ProcessSample* tenth = nullptr;
  const ProcessSample* last = nullptr;
  for (const auto& r : results) {
    if (!r.sample)
      continue;
    std::printf("| %d | %s | %.1f | %ld | %ld | %ld | %ld | %ld | %.0f |\n", r.number,
                what_of(r.faults), r.sample->rss_mib, r.sample->fds, r.sample->threads,
                r.sample->zombies, r.warns, r.errors, r.first_frame_ms);
    if (r.number == 1)
      first = &*r.sample;
    if (r.number == 10)
      tenth = &*r.sample;
    last = &*r.sample;
  }
  ASSERT_TRUE(first && last);
  const ProcessSample* base = tenth ? tenth : first;
  std::printf(
      "growth: RSS %+.1f MiB after session %d (%+.1f from session 1), fds %+ld, threads "
      "%+ld, zombies at the end %ld\n",
      last->rss_mib - base->rss_mib, tenth ? 10 : 1, last->rss_mib - first->rss_mib,
      last->fds - first->fds, last->threads - first->threads, last->zombies);

  long warns = 0, errors = 0, most_errors = 0;
  for (const auto& r : results) {
    warns += r.warns;
    errors += r.errors;
    most_errors = std::max(most_errors, r.errors);
  }
  std::printf("log: %ld WARN and %ld ERROR lines, at most %ld ERROR lines in one session\n", warns,
              errors, most_errors);
  std::vector<double> early, late;
  for (const auto& r : results) {
    if (r.first_frame_ms < 0)
      continue;
    if (r.number >= 2 && r.number <= 51)
      early.push_back(r.first_frame_ms);
    if (r.number > sessions - 50)
      late.push_back(r.first_frame_ms);
  }
  std::printf("first frame: median %.0f ms over sessions 2-51, %.0f ms over the last 50\n",
              median_of(early), median_of(late));

  for (const auto& r : results) {
    SCOPED_TRACE(fmt::format("session {} ({})", r.number, what_of(r.faults)));
    if (r.faults.during != Fault::ViewerVanishes && r.faults.pin != false) {
      EXPECT_TRUE(r.streamed);
    }
    if (r.faults.pin != false) {
      EXPECT_TRUE(r.stats) << "no session_stats at the hub";
    }
    if (r.faults.pin == true) {
      EXPECT_TRUE(r.pin_proven) << "the PC's confirmation of the right PIN did not hold";
      EXPECT_TRUE(r.offer_bound) << "the offer was not bound to the exchange's keys";
    }
    if (r.faults.pin == false) {
      EXPECT_FALSE(r.pin_proven);
      EXPECT_EQ(r.end_reason, "pin wrong");
    }
    if (r.faults.during == Fault::PairDropped) {
      EXPECT_TRUE(r.mended) << "no pictures after the pair came back";
    }
    if (r.faults.during == Fault::AppKilled) {
      EXPECT_TRUE(r.told_closed) << "the viewer was not told app_closed";
      EXPECT_EQ(r.end_reason, "app closed");
    }
    if (r.faults.during == Fault::ViewerVanishes) {
      EXPECT_FALSE(r.end_reason.empty()) << "the session did not end by itself";
    }
  }
  if (kMemoryJudged) {
    EXPECT_LE(last->rss_mib - base->rss_mib, 5.0) << "resident memory grew";
  } else {
    std::printf("resident memory not judged: the sanitizer's allocator holds it\n");
  }
  EXPECT_LE(std::abs(last->fds - first->fds), 2) << "descriptors grew";
  EXPECT_LE(std::abs(last->threads - first->threads), 2) << "threads grew";
  EXPECT_EQ(last->zombies, 0) << "an ended app was left a zombie";
  if (sessions >= 100) {
    EXPECT_LE(median_of(late), 1.2 * median_of(early)) << "the first frame slowed down";
  }
  EXPECT_EQ(soak.pc().stop(), 0) << soak.pc().log_tail();
}

// One long session at 1920x1080, sampled every minute: the program's memory, descriptors and
// threads, what the encoder put out (from its DEBUG lines), the pictures Chromium decoded per
// second, its freezes, and the bytes it received.
TEST(AppSoak, OneLongSession) {
  const long minutes = env_number("KESTROVAN_SOAK_MINUTES", 0);
  if (minutes <= 0)
    GTEST_SKIP() << "give --minutes";
  SOAK_REQUIRE_TOOLS();
  if (auto status = webrtc::testing::rerun_in_network_namespace()) {
    EXPECT_EQ(*status, 0);
    return;
  }
  StreamerUnderTest pc;
  pc.add_app("Acme", {0, 0, 1920, 1080});
  // The capture-encode thread's DEBUG lines say what the encoder put out.
  pc.start({"run", "--codec", env_text("KESTROVAN_SOAK_CODEC", "vp9")},
           {{"KESTROVAN_LOG",
             std::string(core::kDefaultLogFilter) + ",kestrovan_streamer::pipeline=debug"}});
  PhoneNetwork phone;
  ASSERT_TRUE(phone.ready());
  ASSERT_TRUE(pc.connect(60s));
  const uint64_t app = pc.app_id("Acme");
  ASSERT_NE(app, 0u);
  const pid_t pid = streamer_pid();
  ASSERT_GT(pid, 0);
  ChromiumViewer viewer(pc, static_cast<int>(minutes * 60 + 300), phone.launcher());
  ASSERT_TRUE(viewer.ready());
  pc.request_session(app, {{"servers", nlohmann::json::array()}, {"relay_only", false}},
                     {{"viewport", {{"width", 1920}, {"height", 1080}}}});
  ASSERT_TRUE(viewer.run_until([&] { return viewer.saw("videoFrame"); }, 40s)) << pc.log_tail();
  std::printf(
      "| minute | RSS MiB | fds | threads | encoded kbit/s | encoded fps | decoded fps | freezes | "
      "freeze s | received kbit/s | size |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
  auto stats = viewer.inbound_video().value_or(nlohmann::json::object());
  double first_rss = -1, most_rss = 0, lowest_fps = 1e9;
  double lowest_encoded = 1e12, most_encoded = 0;
  long first_fds = 0, first_threads = 0, last_fds = 0, last_threads = 0;
  for (long minute = 1; minute <= minutes; ++minute) {
    const auto before = stats;
    const auto at = SteadyClock::now();
    const size_t log_from = pc.log().size();
    (void)viewer.run_until([] { return false; }, 60s);
    stats = viewer.inbound_video().value_or(nlohmann::json::object());
    const double secs = std::chrono::duration<double>(SteadyClock::now() - at).count();
    const double fps =
        (stats.value("framesDecoded", 0.0) - before.value("framesDecoded", 0.0)) / secs;
    const double kbps =
        (stats.value("bytesReceived", 0.0) - before.value("bytesReceived", 0.0)) * 8 / secs / 1000;
    const EncoderOutput encoded = encoder_output(pc.log(), log_from);
    const auto s = sample_process(pid);
    std::printf(
        "| %ld | %.1f | %ld | %ld | %.0f | %.1f | %.1f | %lld | %.2f | %.0f | %lldx%lld |\n",
        minute, s.rss_mib, s.fds, s.threads, encoded.kbit_per_s(), encoded.fps(), fps,
        stats.value("freezeCount", 0LL) - before.value("freezeCount", 0LL),
        stats.value("totalFreezesDuration", 0.0) - before.value("totalFreezesDuration", 0.0), kbps,
        stats.value("frameWidth", 0LL), stats.value("frameHeight", 0LL));
    std::fflush(stdout);
    lowest_encoded = std::min(lowest_encoded, encoded.kbit_per_s());
    most_encoded = std::max(most_encoded, encoded.kbit_per_s());
    if (minute == 1) {
      first_rss = s.rss_mib;
      first_fds = s.fds;
      first_threads = s.threads;
    }
    most_rss = std::max(most_rss, s.rss_mib);
    lowest_fps = std::min(lowest_fps, fps);
    last_fds = s.fds;
    last_threads = s.threads;
  }
  std::printf(
      "memory: %.1f MiB after the first minute, at most %.1f (%+.1f); lowest decoded "
      "rate %.1f fps; freezes %lld (%.2f s); fds %+ld, threads %+ld; the encoder's output %.0f "
      "to %.0f kbit/s\n",
      first_rss, most_rss, most_rss - first_rss, lowest_fps, stats.value("freezeCount", 0LL),
      stats.value("totalFreezesDuration", 0.0), last_fds - first_fds, last_threads - first_threads,
      lowest_encoded, most_encoded);
  EXPECT_LE(most_rss - first_rss, 5.0) << "resident memory grew";
  pc.end_session();
  (void)pc.wait_sent([](const nlohmann::json& m) { return m.value("type", "") == "session_stats"; },
                     30s);
  EXPECT_EQ(pc.stop(), 0) << pc.log_tail();
}

}  // namespace
}  // namespace kestrovan

// --sessions N, --minutes M and --codec C go to the runs through the environment, which the run
// inside the network namespace inherits.
int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--sessions" || arg == "--minutes" || arg == "--codec") && i + 1 < argc) {
      const std::string name = arg == "--sessions"  ? "KESTROVAN_SOAK_SESSIONS"
                               : arg == "--minutes" ? "KESTROVAN_SOAK_MINUTES"
                                                    : "KESTROVAN_SOAK_CODEC";
      ::setenv(name.c_str(), argv[++i], 1);
      continue;
    }
    rest.push_back(argv[i]);
  }
  int count = static_cast<int>(rest.size());
  rest.push_back(nullptr);
  ::testing::InitGoogleTest(&count, rest.data());
  return RUN_ALL_TESTS();
}
