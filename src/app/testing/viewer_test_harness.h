// Test support for whole viewer sessions from outside: the built `kestrovan-streamer run` on a
// simulated machine of the test's own, paired with a hub double (TLS, its test authority given to
// the program as SSL_CERT_FILE), and headless Chromium as the phone, the hub double carrying the
// signals between them. Header only; a test program that uses it links kestrovan_hub_testing and
// kestrovan_platform_testing, and its target depends on kestrovan-streamer and kestrovan-sim.
//
//   KESTROVAN_REQUIRE_CHROMIUM_PEER();
//   if (auto status = webrtc::testing::rerun_in_network_namespace()) { EXPECT_EQ(*status, 0); return; }
//   hub::testing::StreamerUnderTest pc;                   // machine, pairing, hub double
//   const auto app = pc.add_app("Acme");                  // a simulated app in the settings
//   pc.start();                                           // the real program's `run`
//   ASSERT_TRUE(pc.connect());                            // the hub link is up
//   const uint64_t id = pc.app_id("Acme");                // from the streamer's `apps`
//   hub::testing::ChromiumViewer viewer(pc);              // Chromium is up before the request,
//   pc.request_session(id);                               // so the offer's 30 s are the viewer's
//   ASSERT_TRUE(viewer.run_until([&] { return pc.logged(" connected "); }, 30s));
//   pc.end_session();                                     // the hub's session_ended
//
// StreamerUnderTest
//   start(run args, environment)  the program with --config/--log-file/--settings of the machine
//   connect()                     waits for the program's WebSocket (true once it came)
//   keep_alive()                  the hub's ping every 30 s (run_until calls it)
//   sent / next_sent(limit)       the program's messages, parsed; every one read is kept in `sent`
//   sent_of(type) / signals()     those of one type / the `signal` payloads, in order
//   app_id(title)                 the id of an offered app, read from the `apps` messages
//   request_session(app, ice)     a `session_request` for a fresh session id (session_id())
//   send_signal(payload) / end_session(reason)
//   log() / logged(text)          the program's log file; log_tail(n) its last n lines
//   Options{.paired = false}      a fresh PC: no streamer.json (config_path()) until it pairs
//   stop()                        SIGTERM, then the exit code (SIGKILL after 10 s)
//   KESTROVAN_TEST_WRAPPER="valgrind --error-exitcode=99" runs the program under a tool, and
//   KESTROVAN_TEST_TIME_SCALE=20 lengthens every wait of the harness twentyfold to suit it.
//
// ChromiumViewer: one headless Chromium RTCPeerConnection (tests/peers/chromium_peer.mjs) that
// answers the session's offer. run_until(done, limit) moves signals both ways until done() holds:
// our offer and candidates go to Chromium, its answer (passed through `shape_answer`, which may
// drop or change members of the `answer` payload first) and trickled candidates come back as
// `signal`s. Chromium's events are kept in `events`; saw(event, key, value) looks them up.
// send_input(message) sends on "input"; input_events(type) are the streamer's events on it;
// inbound_video() is the video's inbound-rtp entry of getStats() (framesDecoded, frameWidth...).
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hub/testing/hub_double.h"
#include "platform/sim/testing/testing.h"
#include "state/streamer_config.h"
#include "webrtc/core/testing/chromium_peer_harness.h"

extern char** environ;

namespace kestrovan::hub::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// KESTROVAN_TEST_TIME_SCALE (a whole number, 1 when unset) lengthens the harness's waits for a
// program slowed by a tool given in KESTROVAN_TEST_WRAPPER.
inline std::chrono::milliseconds scaled(std::chrono::milliseconds limit) {
  const char* text = std::getenv("KESTROVAN_TEST_TIME_SCALE");
  const long factor = text ? std::strtol(text, nullptr, 10) : 1;
  return factor > 1 ? limit * factor : limit;
}

// The video's inbound-rtp entry of a getStats() report (an array of entries); none when there
// is none.
inline std::optional<nlohmann::json> inbound_video_of(const nlohmann::json& report) {
  if (report.is_array())
    for (const auto& entry : report)
      if (entry.value("type", "") == "inbound-rtp" && entry.value("kind", "") == "video")
        return entry;
  return std::nullopt;
}

// The whole file, read in large blocks: the waits read the program's log again at every event,
// and a byte at a time that was most of the test process's time.
inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  char block[1 << 16];
  while (in.read(block, sizeof block) || in.gcount() > 0)
    text.append(block, static_cast<size_t>(in.gcount()));
  return text;
}

class StreamerUnderTest {
 public:
  struct Options {
    // false: a fresh PC without streamer.json (`run --server` pairs it with the hub double).
    bool paired = true;
  };
  StreamerUnderTest() : StreamerUnderTest(Options{}) {}
  explicit StreamerUnderTest(Options options) {
    certs_.write_authority(authority_);
    // The single-instance lock is per pairing and machine-wide: each test process is a PC of
    // its own.
    char id[64];
    std::snprintf(id, sizeof id, "0b5ad7c1-8e2f-4a6b-9c3d-%012llx",
                  static_cast<unsigned long long>(::getpid()));
    streamer_id_ = id;
    if (options.paired) {
      state::save_streamer_config(
          {hub_.base_url(), protocol::Uuid::parse(id).value(), "secret-token", "desk"}, config_);
    }
  }
  ~StreamerUnderTest() {
    if (pid_ > 0)
      (void)stop();
  }
  StreamerUnderTest(const StreamerUnderTest&) = delete;
  StreamerUnderTest& operator=(const StreamerUnderTest&) = delete;

  platform::sim::TestMachine& machine() { return machine_; }
  HubDouble& hub() { return hub_; }
  const fs::path& root() const { return root_; }
  // The pairing file the program is given (--config) and the streamer id of this PC.
  const fs::path& config_path() const { return config_; }
  const std::string& streamer_id() const { return streamer_id_; }

  // A simulated app that opens one window titled `title`, listed in the settings file; its
  // window paints `content` (a windows.json content object) when one is given.
  platform::sim::SimAppCopy add_app(const std::string& title,
                                std::vector<int> frame = {100, 100, 900, 700},
                                nlohmann::json content = nullptr) {
    nlohmann::json window = {{"class", title + "Main"}, {"title", title}, {"frame", frame}};
    if (!content.is_null())
      window["content"] = std::move(content);
    auto app = machine_.sim_app("Program Files/" + title + "/" + title + ".exe",
                                {{"steps", {{{"window", std::move(window)}}}}});
    apps_ += "[[apps.list]]\nname = \"" + title + "\"\ncommand = '" + app.path.string() + "'\n";
    return app;
  }
  // Further text of the settings file (streamer.toml), written when the program starts.
  void add_settings(const std::string& toml) { settings_text_ += toml; }

  void start(std::vector<std::string> run = {"run", "--codec", "vp9"},
             std::map<std::string, std::string> environment = {}) {
    std::ofstream(settings_) << settings_text_ << apps_;
    // KESTROVAN_TEST_WRAPPER (words split on spaces, e.g. "valgrind --error-exitcode=99") runs
    // the program under a tool; only this harness reads it.
    std::vector<std::string> args;
    if (const char* wrapper = std::getenv("KESTROVAN_TEST_WRAPPER")) {
      std::istringstream words(wrapper);
      for (std::string word; words >> word;)
        args.push_back(word);
    }
    for (std::string a : {std::string(KESTROVAN_BINARY_DIR) + "/src/app/kestrovan-streamer",
                          std::string("--config"), config_.string(), std::string("--log-file"),
                          log_.string(), std::string("--settings"), settings_.string()})
      args.push_back(std::move(a));
    args.insert(args.end(), run.begin(), run.end());
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    environment["SSL_CERT_FILE"] = authority_.string();
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (!environment.contains(entry.substr(0, entry.find('='))))
        env.push_back(entry);
    }
    for (const auto& [k, v] : environment)
      env.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    ASSERT_EQ(posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
  }

  bool connect(std::chrono::milliseconds limit = 20s) {
    link_ = hub_.next_peer(scaled(limit));
    last_ping_ = std::chrono::steady_clock::now();
    return link_ != nullptr;
  }
  // Pings the program when 30 s passed since the last ping, as the hub does (the program takes
  // 75 s without a frame from the hub as a lost link); ChromiumViewer::run_until calls it.
  void keep_alive() {
    const auto now = std::chrono::steady_clock::now();
    if (link_ && now - last_ping_ >= 30s) {
      link_->send_ping();
      last_ping_ = now;
    }
  }
  HubDouble::Peer& link() { return *link_; }
  // The program's process id while it runs (-1 before start()).
  pid_t pid() const { return pid_; }

  // The program's next message, parsed (every one read is kept in `sent`).
  std::optional<nlohmann::json> next_sent(std::chrono::milliseconds limit) {
    if (!link_)
      return std::nullopt;
    auto text = link_->next_text(limit);
    if (!text)
      return std::nullopt;
    auto message = nlohmann::json::parse(*text, nullptr, false);
    if (!message.is_object()) {
      ADD_FAILURE() << "the streamer sent: " << *text;
      return std::nullopt;
    }
    sent.push_back(message);
    return message;
  }
  // Reads messages until one satisfies `wanted`.
  std::optional<nlohmann::json> wait_sent(const std::function<bool(const nlohmann::json&)>& wanted,
                                          std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + scaled(limit);
    while (std::chrono::steady_clock::now() < until) {
      auto m = next_sent(std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now()));
      if (m && wanted(*m))
        return m;
    }
    return std::nullopt;
  }
  std::vector<nlohmann::json> sent_of(const std::string& type) const {
    std::vector<nlohmann::json> out;
    for (const auto& m : sent)
      if (m.value("type", "") == type)
        out.push_back(m);
    return out;
  }
  // The payloads of the program's `signal`s, in order.
  std::vector<nlohmann::json> signals() const {
    std::vector<nlohmann::json> out;
    for (const auto& m : sent_of("signal"))
      out.push_back(m["payload"]);
    return out;
  }

  // The id of the offered app titled `title`; 0 when no `apps` message named it in time.
  uint64_t app_id(const std::string& title) {
    for (const auto& m : sent_of("apps"))
      for (const auto& a : m["apps"])
        if (a.value("title", "") == title)
          return a.value("id", uint64_t{0});
    uint64_t id = 0;
    (void)wait_sent([&](const nlohmann::json& m) {
      if (m.value("type", "") != "apps")
        return false;
      for (const auto& a : m["apps"])
        if (a.value("title", "") == title)
          id = a.value("id", uint64_t{0});
      return id != 0;
    });
    return id;
  }

  void request_session(uint64_t app,
                       nlohmann::json ice = {{"servers", nlohmann::json::array()},
                                             {"relay_only", false}},
                       nlohmann::json more = nlohmann::json::object()) {
    ++sessions_;
    char id[64];
    std::snprintf(id, sizeof id, "67e55044-10b1-426f-9247-%012x", sessions_);
    session_id_ = id;
    nlohmann::json request = {{"type", "session_request"},
                              {"session_id", session_id_},
                              {"viewer", "v@example.com"},
                              {"app", app},
                              {"viewport", {{"width", 1080}, {"height", 2340}}},
                              {"ice", std::move(ice)}};
    request.update(more);
    link_->send_text(request.dump());
  }
  const std::string& session_id() const { return session_id_; }

  void send_signal(const nlohmann::json& payload) {
    link_->send_text(
        nlohmann::json{{"type", "signal"}, {"session_id", session_id_}, {"payload", payload}}
            .dump());
  }
  void end_session(const std::string& reason = "viewer left") {
    link_->send_text(nlohmann::json{{"type", "session_ended"},
                                    {"session_id", session_id_},
                                    {"reason", reason}}
                         .dump());
  }

  std::string log() const { return read_text(log_); }
  // The log's last `count` lines, for a failing step to show.
  std::string log_tail(size_t count = 40) const {
    const std::string text = log();
    size_t from = text.size();
    for (size_t lines = 0; from > 0 && lines <= count;)
      if (text[--from] == '\n')
        ++lines;
    return text.substr(from == 0 ? 0 : from + 1);
  }
  bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }

  // SIGTERM (or `signal`), then the exit code; -2 when it had to be killed after `limit`.
  int stop(std::chrono::milliseconds limit = 10s, int signal = SIGTERM) {
    if (pid_ <= 0)
      return -1;
    ::kill(pid_, signal);
    const auto until = std::chrono::steady_clock::now() + scaled(limit);
    int code = -2;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      if (std::chrono::steady_clock::now() >= until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
    return code;
  }

  std::vector<nlohmann::json> sent;

 private:
  platform::sim::TestMachine machine_;
  const fs::path root_ = machine_.root();
  const HubDoubleCertificates certs_ = HubDoubleCertificates::make();
  const fs::path authority_ = root_ / "authority.pem";
  HubDouble hub_{{.cert = certs_.good}};
  const fs::path config_ = root_ / "streamer.json";
  const fs::path settings_ = root_ / "streamer.toml";
  const fs::path log_ = root_ / "run.log";
  std::string settings_text_;
  std::string apps_;
  std::shared_ptr<HubDouble::Peer> link_;
  std::chrono::steady_clock::time_point last_ping_;
  pid_t pid_ = -1;
  unsigned sessions_ = 0;
  std::string session_id_;
  std::string streamer_id_;
};

class ChromiumViewer {
 public:
  // `launcher`: words put before the driver's `node` (PhoneNetwork::launcher() runs it in a
  // network namespace of its own).
  explicit ChromiumViewer(StreamerUnderTest& pc,
                          int timeout_seconds = 40,
                          std::vector<std::string> launcher = {})
      : pc_(pc), peer_(timeout_seconds, std::move(launcher)) {
    EXPECT_TRUE(peer_.started());
    ready_ = wait_event("ready", 90s).has_value();
    EXPECT_TRUE(ready_) << peer_.stderr_text();
  }

  // Gets the `answer` payload before it goes to the hub.
  std::function<void(nlohmann::json&)> shape_answer;
  // Answers say that this viewer takes ICE restarts (`ice_restart`); every answer carries the
  // `generation` of the offer it answers either way.
  bool takes_ice_restarts = false;
  // How long run_until waits on each side before it looks at `done` again (a benchmark that
  // times events shortens it).
  std::chrono::milliseconds slice{10};

  // Moves signals both ways until `done` holds (true) or `limit` passes (false).
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + scaled(limit);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until)
        return false;
      pc_.keep_alive();
      if (auto m = pc_.next_sent(slice))
        on_streamer(*m);
      if (auto e = peer_.next_event(slice))
        on_chromium(std::move(*e));
    }
    return true;
  }

  bool saw(std::string_view event, std::string_view key = {}, std::string_view value = {}) const {
    for (const auto& e : events)
      if (e.value("event", "") == event &&
          (key.empty() || (e.contains(key) && e[std::string(key)] == value)))
        return true;
    return false;
  }
  void send(const nlohmann::json& command) { peer_.send(command); }
  // One message on the "input" channel, as the viewer page sends it.
  void send_input(const nlohmann::json& message) {
    peer_.send({{"cmd", "send"}, {"label", "input"}, {"text", message.dump()}});
  }
  // The streamer's events on "input" so far, parsed, oldest first; of one `type` when given.
  std::vector<nlohmann::json> input_events(std::string_view type = {}) const {
    std::vector<nlohmann::json> out;
    for (const auto& e : events) {
      if (e.value("event", "") != "message" || e.value("label", "") != "input" ||
          !e.contains("text"))
        continue;
      auto m = nlohmann::json::parse(e["text"].get<std::string>(), nullptr, false);
      if (m.is_object() && (type.empty() || m.value("type", "") == type))
        out.push_back(std::move(m));
    }
    return out;
  }
  // The receiving video stream's inbound-rtp entry of a fresh getStats(); none before there is
  // one (or when the page did not answer within `limit`).
  std::optional<nlohmann::json> inbound_video(std::chrono::milliseconds limit = 5s) {
    const auto report = stats_report(limit);
    if (!report)
      return std::nullopt;
    return inbound_video_of(*report);
  }
  // Chromium's side of the selected candidate pair in a fresh getStats(): its local and remote
  // candidate entries (address, port, candidateType...); none while no pair is selected.
  struct SelectedPair {
    nlohmann::json local;
    nlohmann::json remote;
  };
  std::optional<SelectedPair> selected_pair(std::chrono::milliseconds limit = 5s) {
    const auto report = stats_report(limit);
    if (!report)
      return std::nullopt;
    auto entry = [&](const std::string& type, const std::string& id) -> nlohmann::json {
      for (const auto& e : *report)
        if (e.value("type", "") == type && (id.empty() || e.value("id", "") == id))
          return e;
      return nullptr;
    };
    const auto transport = entry("transport", "");
    if (!transport.is_object() || transport.value("selectedCandidatePairId", "").empty())
      return std::nullopt;
    const auto pair = entry("candidate-pair", transport.value("selectedCandidatePairId", ""));
    if (!pair.is_object())
      return std::nullopt;
    SelectedPair out{entry("local-candidate", pair.value("localCandidateId", "")),
                     entry("remote-candidate", pair.value("remoteCandidateId", ""))};
    if (!out.local.is_object() || !out.remote.is_object())
      return std::nullopt;
    return out;
  }
  std::string browser_log() const { return peer_.stderr_text(); }
  bool ready() const { return ready_; }

  std::vector<nlohmann::json> events;

 private:
  // Asks the page for a fresh getStats() and moves signals until its report comes: the report's
  // entries (an array), or none when the page did not answer within `limit`.
  std::optional<nlohmann::json> stats_report(std::chrono::milliseconds limit) {
    peer_.send({{"cmd", "stats"}});
    std::optional<nlohmann::json> report;
    (void)run_until(
        [&] {
          for (size_t i = stats_seen_; i < events.size(); ++i) {
            if (events[i].value("event", "") == "stats") {
              stats_seen_ = i + 1;
              report = events[i]["report"];
              return true;
            }
          }
          return false;
        },
        limit);
    if (!report || !report->is_array())
      return std::nullopt;
    return report;
  }

  std::optional<nlohmann::json> wait_event(std::string_view name, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto e = peer_.next_event(100ms);
      if (!e)
        continue;
      events.push_back(*e);
      if (e->value("event", "") == name)
        return e;
    }
    return std::nullopt;
  }

  void on_streamer(const nlohmann::json& m) {
    if (m.value("type", "") != "signal" || m.value("session_id", "") != pc_.session_id())
      return;
    const auto& p = m["payload"];
    const std::string kind = p.value("kind", "");
    if (kind == "offer") {
      offer_generation_ = p.value("generation", uint32_t{0});
      peer_.send({{"cmd", "offer"}, {"sdp", p["sdp"]}});
    } else if (kind == "ice") {
      nlohmann::json c = {{"candidate", p["candidate"]}};
      if (p.contains("sdp_mid") && !p["sdp_mid"].is_null())
        c["sdpMid"] = p["sdp_mid"];
      if (p.contains("sdp_mline_index") && !p["sdp_mline_index"].is_null())
        c["sdpMLineIndex"] = p["sdp_mline_index"];
      if (!c.contains("sdpMid") && !c.contains("sdpMLineIndex"))
        c["sdpMLineIndex"] = 0;
      peer_.send({{"cmd", "candidate"}, {"candidate", c}});
    }
  }

  void on_chromium(nlohmann::json e) {
    events.push_back(e);
    const std::string event = e.value("event", "");
    if (event == "error" || event == "timeout") {
      ADD_FAILURE() << "Chromium: " << e.dump() << "\n" << peer_.stderr_text();
    } else if (event == "answer") {
      nlohmann::json answer = {{"kind", "answer"}, {"sdp", e["sdp"]}};
      if (offer_generation_ != 0)
        answer["generation"] = offer_generation_;
      if (takes_ice_restarts)
        answer["ice_restart"] = true;
      if (shape_answer)
        shape_answer(answer);
      pc_.send_signal(answer);
    } else if (event == "candidate" && e["candidate"].is_object()) {
      const auto& c = e["candidate"];
      nlohmann::json ice = {{"kind", "ice"}, {"candidate", c.value("candidate", "")}};
      if (c.contains("sdpMid") && !c["sdpMid"].is_null())
        ice["sdp_mid"] = c["sdpMid"];
      if (c.contains("sdpMLineIndex") && !c["sdpMLineIndex"].is_null())
        ice["sdp_mline_index"] = c["sdpMLineIndex"];
      pc_.send_signal(ice);
    }
  }

  StreamerUnderTest& pc_;
  webrtc::testing::ChromiumPeer peer_;
  bool ready_ = false;
  size_t stats_seen_ = 0;
  uint32_t offer_generation_ = 0;
};

// The phone's own network, for a test already in a namespace of its own (see
// rerun_in_network_namespace): a second network namespace joined to this one by a veth pair, this
// PC at kPcAddress (its outward address, with the default route through the phone's side) and the
// phone at kPhoneAddress. A ChromiumViewer given launcher() runs there, so its traffic with this
// PC crosses the veth link ("v0" on this side), where nftables rules can hold it back.
class PhoneNetwork {
 public:
  static constexpr const char* kPcAddress = "10.77.0.1";
  static constexpr const char* kPhoneAddress = "10.77.0.2";
  static constexpr const char* kPcLink = "v0";

  PhoneNetwork() {
    char arg0[] = "unshare";
    char arg1[] = "-n";
    char arg2[] = "sleep";
    char arg3[] = "3600";
    char* argv[] = {arg0, arg1, arg2, arg3, nullptr};
    if (posix_spawnp(&holder_, "unshare", nullptr, nullptr, argv, environ) != 0) {
      holder_ = -1;
      ADD_FAILURE() << "unshare did not start";
      return;
    }
    // The holder has its own namespace once its link differs from this process's.
    const auto own = fs::read_symlink("/proc/self/ns/net");
    for (int i = 0; i < 500; ++i) {
      std::error_code ec;
      const auto its = fs::read_symlink("/proc/" + std::to_string(holder_) + "/ns/net", ec);
      if (!ec && its != own)
        break;
      std::this_thread::sleep_for(10ms);
    }
    const std::string pid = std::to_string(holder_);
    const std::string command =
        std::string("ip link add v0 type veth peer name v1 && ip link set v1 netns ") + pid +
        " && ip addr add " + kPcAddress + "/24 dev v0 && ip link set v0 up && "
        "nsenter -t " + pid + " -n sh -c 'ip link set lo up && ip addr add " + kPhoneAddress +
        "/24 dev v1 && ip link set v1 up && ip route add default via " + kPcAddress +
        "' && ip route add default via " + kPhoneAddress;
    ready_ = shell(command) == 0;
    EXPECT_TRUE(ready_) << "the phone's network could not be made: " << command;
  }
  ~PhoneNetwork() {
    if (holder_ > 0) {
      ::kill(holder_, SIGKILL);
      ::waitpid(holder_, nullptr, 0);
    }
    (void)shell("ip link del v0 2>/dev/null");
  }
  PhoneNetwork(const PhoneNetwork&) = delete;
  PhoneNetwork& operator=(const PhoneNetwork&) = delete;

  bool ready() const { return ready_; }
  // The words that run a command in the phone's namespace.
  std::vector<std::string> launcher() const {
    return {"nsenter", "-t", std::to_string(holder_), "-n"};
  }

  // `sh -c command` with the system folders of ip and nft on its PATH.
  static int shell(const std::string& command) {
    const int status = std::system(("PATH=/usr/sbin:/sbin:$PATH; " + command).c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  }

 private:
  pid_t holder_ = -1;
  bool ready_ = false;
};

// One nftables table of a test's own in the current namespace, its rules added one by one
// ("chain: rule", the chains `out` and `in` hooked to output and input); deleted with the object.
class NftTable {
 public:
  explicit NftTable(std::string name = "kestrovan_test") : name_(std::move(name)) {
    made_ = PhoneNetwork::shell(
                "nft add table inet " + name_ + " && nft add chain inet " + name_ +
                " out '{ type filter hook output priority 0; }' && nft add chain inet " + name_ +
                " in '{ type filter hook input priority 0; }'") == 0;
    EXPECT_TRUE(made_) << "nft did not make the table " << name_;
  }
  ~NftTable() {
    if (made_)
      (void)PhoneNetwork::shell("nft delete table inet " + name_);
  }
  NftTable(const NftTable&) = delete;
  NftTable& operator=(const NftTable&) = delete;

  // `chain` is "out" or "in"; `rule` in nft's words, e.g. "udp dport 3478 drop".
  bool add(const std::string& chain, const std::string& rule) {
    const bool ok = made_ &&
                    PhoneNetwork::shell("nft add rule inet " + name_ + " " + chain + " " + rule) == 0;
    EXPECT_TRUE(ok) << "nft did not take: " << chain << " " << rule;
    return ok;
  }
  static bool available() { return PhoneNetwork::shell("nft --version >/dev/null 2>&1") == 0; }

 private:
  std::string name_;
  bool made_ = false;
};

// The pictures Chromium decoded so far; -1 while it has no inbound video.
inline int64_t frames_decoded(ChromiumViewer& viewer) {
  auto video = viewer.inbound_video();
  return video ? video->value("framesDecoded", int64_t{0}) : -1;
}

// Waits until Chromium decoded `more` pictures beyond the count of the first look.
inline bool decodes_more(ChromiumViewer& viewer, int64_t more, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + scaled(limit);
  int64_t base = -1;
  while (std::chrono::steady_clock::now() < until) {
    const auto decoded = frames_decoded(viewer);
    if (base < 0)
      base = decoded;
    else if (decoded >= base + more)
      return true;
    (void)viewer.run_until([] { return false; }, 300ms);
  }
  return false;
}

// Whether the program's log (from byte `from` on) has a match of `pattern`.
inline bool logged_regex(const StreamerUnderTest& pc, const std::string& pattern, size_t from = 0) {
  const std::string log = pc.log();
  return from < log.size() &&
         std::regex_search(log.begin() + static_cast<std::ptrdiff_t>(from), log.end(),
                           std::regex(pattern));
}

// The session's ICE servers as the hub gives them for a coturn (rtc/coturn_harness.h) on
// loopback `port`: its STUN and its TURN over TCP, user "alice".
inline nlohmann::json coturn_ice(uint16_t port) {
  const std::string at = "127.0.0.1:" + std::to_string(port);
  return {{"servers",
           {{{"urls", {"stun:" + at, "turn:" + at + "?transport=tcp"}},
             {"username", "alice"},
             {"credential", "secret-pass"}}}},
          {"relay_only", false}};
}

// coturn's relays (the port range of its configuration in rtc/coturn_harness.h).
inline constexpr char kCoturnRelayPorts[] = "40000-40999";

// Holds back every datagram between this PC and the phone but coturn's relayed ones, and STUN to
// coturn on `turn_port`. This PC's own ports are first moved below coturn's relays (the port
// range of the test's own namespace), so the rules can tell them apart; sockets made before keep
// theirs.
inline bool drop_udp_but_relays(NftTable& rules, uint16_t turn_port) {
  std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "32768 39999\n";
  EXPECT_EQ(read_text("/proc/sys/net/ipv4/ip_local_port_range"), "32768\t39999\n");
  const std::string link = std::string("\"") + PhoneNetwork::kPcLink + "\"";
  return rules.add("out", "udp dport " + std::to_string(turn_port) + " drop") &&
         rules.add("out", "oifname " + link + " udp sport != " + kCoturnRelayPorts + " drop") &&
         rules.add("in", "iifname " + link + " udp dport != " + kCoturnRelayPorts + " drop");
}

}  // namespace kestrovan::hub::testing

// For a test of the session's network paths: skips (fails under CI) without nft, coturn or
// nsenter, then reruns the test in a network namespace of its own. The including file includes
// rtc/coturn_harness.h.
#define KESTROVAN_REQUIRE_PATH_PEERS()                                                          \
  KESTROVAN_REQUIRE_CHROMIUM_PEER();                                                            \
  do {                                                                                          \
    const bool tools = ::kestrovan::hub::testing::NftTable::available() &&                      \
                       ::kestrovan::rtc::testing::Coturn::installed() &&                        \
                       ::kestrovan::hub::testing::PhoneNetwork::shell(                          \
                           "nsenter --version >/dev/null 2>&1") == 0;                           \
    if (!tools) {                                                                               \
      if (std::getenv("CI"))                                                                    \
        FAIL() << "nft, coturn or nsenter is missing and CI is set";                            \
      GTEST_SKIP() << "nft, coturn or nsenter is missing";                                      \
    }                                                                                           \
  } while (false);                                                                              \
  if (auto status = ::kestrovan::webrtc::testing::rerun_in_network_namespace()) {               \
    EXPECT_EQ(*status, 0);                                                                      \
    return;                                                                                     \
  }
