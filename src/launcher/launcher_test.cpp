// The launcher: its command-line rules and the package facts as tables on its own functions
// (compiled in here), then the real program: hidden starts and their exit codes, the probe against
// coturn, against a scripted server that drives the acceptance rules, and against a silent port
// whose requests tshark decodes; and what the program file carries and links.
#include "launcher/main.cpp"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "install/command_lines.h"
#include "rtc/testing/coturn_harness.h"
#include "rtc/testing/stun_test_util.h"
#include "rtc/testing/tshark_test_support.h"
#include "session/paths/testing/udp_test_services.h"
#include "session/paths/udp_check.h"

namespace kestrovan::launcher {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

TEST(LauncherCommandLine, TheTailFollowsTheOwnToken) {
  struct Case {
    std::string_view line;
    std::string_view tail;
  };
  const Case cases[] = {
      {"", ""},
      {"launcher", ""},
      {"launcher a b", "a b"},
      {"launcher \t  a  b ", "a  b "},
      {"launcher \t ", ""},                                    // only blanks after the own token
      {"\"C:\\Program Files\\Kestrovan.exe\"", ""},            // only the quoted own path
      {"\"C:\\Program Files\\Kestrovan.exe\"run", "run"},      // no blank needed after the quote
      {"\"C:\\dir\\\"  run --tray", "run --tray"},             // backslashes escape nothing here
      {"\"C:\\Program Files\\Kestrovan.exe -x y", ""},         // an unclosed quote swallows all
      {"launcher\t\"C:\\Program Files\\app.exe\" -a \"b c\"",  // a quoted program, kept as it is
       "\"C:\\Program Files\\app.exe\" -a \"b c\""},
      {"la\"unch er\" x", "er\" x"},  // a quote inside an unquoted own token is no quote
  };
  for (const auto& c : cases)
    EXPECT_EQ(command_line_tail(c.line), c.tail) << c.line;
}

TEST(LauncherCommandLine, ArgumentsRebuiltAndSplitByTheWindowsRules) {
  struct Case {
    std::string_view line;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"a  b\tc", {"a", "b", "c"}},
      {"\"a b\" \"\" c", {"a b", "", "c"}},
      {"a\\\\b \\\\\"x y\\\\\" \\\"q", {"a\\\\b", "\\x y\\", "\"q"}},
      {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
      {"\"open", {"open"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(split_command_line(c.line), c.args) << c.line;

  // The process's arguments make a line that splits back into them, and whose tail is the rest.
  const std::vector<std::string> argv_cases[] = {
      {"/usr/bin/launcher", "/bin/sh", "-c", "touch F"},
      {"/opt/with space/launcher", "--udp-probe", "127.0.0.1:9"},
      {"launcher", "", "a\"b", "c\\", "d\\\"e", "tab\there", "end\\\\"},
  };
  for (const auto& args : argv_cases) {
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (auto& a : copy)
      argv.push_back(a.data());
    const std::string line = command_line_of(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(split_command_line(line), args) << line;
    std::vector<std::string> rest(args.begin() + 1, args.end());
    EXPECT_EQ(split_command_line(command_line_tail(line)), rest) << line;
  }
}

TEST(LauncherPackage, TheFactAndTheCommandItStarts) {
  struct Case {
    std::string_view facts;
    bool package;
  };
  const Case cases[] = {
      {"{\"package\": \"Kestrovan_1.0.0.0_x64__abc\"}", true},
      {"{\"ui_language\": 1042, \"package\":\"p\"}", true},
      {"{}", false},
      {"", false},
      {"{\"package\": \"\"}", false},
      {"{\"package\": null}", false},
      {"{\"package\": 5}", false},
      {"{\"user\": {\"package\": \"nested\"}}", false},
      {"{\"note\": \"package\", \"x\": [\"package\", 1]}", false},
      {"{\"a\": \"q\\\"uote\", \"package\": \"p\"}", true},
      {"{\"package\": \"p\"", false},  // cut short
      {"[\"package\", \"p\"]", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(facts_have_package(c.facts), c.package) << c.facts;

  EXPECT_EQ(packaged_command("C:\\Apps\\Kestrovan"),
            "\"C:\\Apps\\Kestrovan\\kestrovan-streamer.exe\" run --tray");
  EXPECT_EQ(packaged_command("C:\\Apps\\Kestrovan\\\\\\"),
            "\"C:\\Apps\\Kestrovan\\kestrovan-streamer.exe\" run --tray");
  for (std::string_view good : {"", "/opt/k", "/opt/\xed\x95\x9c\xea\xb8\x80", "\xf0\x9f\x98\x80"})
    EXPECT_TRUE(is_utf8(good)) << good;
  for (std::string_view bad : {"\xff", "/opt/\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"})
    EXPECT_FALSE(is_utf8(bad)) << bad;
  EXPECT_EQ(packaged_command("/opt/kestrovan"),
            "\"/opt/kestrovan\\kestrovan-streamer.exe\" run --tray");
}

// The built program, run with arguments; its exit code and how long it took.
struct LauncherRun {
  int code = -1;
  SteadyClock::duration took{};
};

LauncherRun run_launcher(const std::vector<std::string>& args) {
  std::vector<std::string> all = {KESTROVAN_LAUNCHER_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  LauncherRun run;
  const auto start = SteadyClock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    return run;
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    run.code = WEXITSTATUS(status);
  run.took = SteadyClock::now() - start;
  return run;
}

struct ScratchDir {
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("kestrovan-launcher-test-" + std::to_string(::getpid()));
  ScratchDir() { std::filesystem::create_directories(path); }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

bool wait_for_file(const std::filesystem::path& path) {
  for (int i = 0; i < 500 && !std::filesystem::exists(path); ++i)
    std::this_thread::sleep_for(10ms);
  return std::filesystem::exists(path);
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(LauncherProgram, StartsHiddenAndTellsByExitCode) {
  ScratchDir dir;
  const auto made = dir.path / "F";
  // Started at once and not waited for: in a session of its own, the standard streams on
  // /dev/null.
  const auto report = dir.path / "report";
  const std::string script =
      "a=$(readlink /proc/$$/fd/0) b=$(readlink /proc/$$/fd/1) c=$(readlink /proc/$$/fd/2); "
      "echo \"$a $b $c $$ $(cut -d' ' -f6 /proc/$$/stat)\" > '" +
      report.string() + ".part'; " + "mv '" + report.string() + ".part' '" + report.string() + "'";
  EXPECT_EQ(run_launcher({"/bin/sh", "-c", "sleep 1; " + script}).code, kExitDone);
  EXPECT_FALSE(std::filesystem::exists(report)) << "the launcher waited for its child";
  ASSERT_TRUE(wait_for_file(report));
  std::istringstream fields(read_all(report));
  std::string in, out, err;
  long pid = 0, session = -1;
  fields >> in >> out >> err >> pid >> session;
  EXPECT_EQ(in, "/dev/null");
  EXPECT_EQ(out, "/dev/null");
  EXPECT_EQ(err, "/dev/null");
  EXPECT_EQ(pid, session) << "a session of its own";

  EXPECT_EQ(run_launcher({"/bin/sh", "-c", "touch '" + made.string() + "'"}).code, kExitDone);
  EXPECT_TRUE(wait_for_file(made));
  // The switch is compared with its case: in capitals it is a program, and none is found.
  EXPECT_EQ(run_launcher({"--UDP-PROBE", "127.0.0.1:9"}).code, kExitStartFailed);
  EXPECT_EQ(run_launcher({dir.path.string()}).code, kExitStartFailed);  // a folder
}

TEST(LauncherProgram, NothingBehindItNeedsAPackage) {
  ScratchDir dir;
  ::setenv("KESTROVAN_SIM_ROOT", dir.path.c_str(), 1);
  EXPECT_EQ(run_launcher({}).code, kExitNothing);  // the default machine: no package identity
  std::ofstream(dir.path / "machine.json") << "{\"package\": \"\"}";
  EXPECT_EQ(run_launcher({}).code, kExitNothing);
  // With one it starts the streamer of its folder, named the Windows way, which this build's
  // folder does not hold: it could not be started.
  std::ofstream(dir.path / "machine.json") << "{\"package\": \"Kestrovan_0.5.11.0_x64__k\"}";
  EXPECT_EQ(run_launcher({}).code, kExitStartFailed);
  ::unsetenv("KESTROVAN_SIM_ROOT");
}

// A loopback UDP port that reads what comes and never answers.
class SilentPort {
 public:
  SilentPort() {
    reader_ = std::thread([this] {
      std::array<std::byte, 2048> buf{};
      while (!stop_) {
        pollfd p{socket_.fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0)
          continue;
        const ssize_t n = ::recv(socket_.fd, buf.data(), buf.size(), 0);
        if (n < 0)
          continue;
        std::lock_guard lock(mutex_);
        got_.push_back({SteadyClock::now(), Bytes(buf.begin(), buf.begin() + n)});
      }
    });
  }
  ~SilentPort() {
    stop_ = true;
    reader_.join();
  }
  uint16_t port() const { return socket_.port; }
  struct Datagram {
    SteadyClock::time_point at;
    Bytes bytes;
  };
  std::vector<Datagram> got() {
    std::lock_guard lock(mutex_);
    return got_;
  }

 private:
  rtc::testing::LoopbackUdpSocket socket_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Datagram> got_;
  std::thread reader_;
};

TEST(LauncherProbe, AnythingButALiteralAddressEndsAtOnceWithoutSending) {
  SilentPort silent;
  const std::string port = std::to_string(silent.port());
  const std::vector<std::string> cases[] = {
      {"--udp-probe"},
      {"--udp-probe", "localhost:" + port},
      {"--udp-probe", "localhost:3478"},
      {"--udp-probe", ""},
      {"--udp-probe", "127.0.0.1"},
      {"--udp-probe", "127.0.0.1:"},
      {"--udp-probe", "127.0.0.1:+" + port},
      {"--udp-probe", "127.0.0.1:99999"},
      {"--udp-probe", "127.0.0.01:" + port},
      {"--udp-probe", "::1:" + port},
      {"--udp-probe", "[::1]"},
      {"--udp-probe", "[127.0.0.1]:" + port},
      {"--udp-probe", "[::1%1]:" + port},
      {"--udp-probe", " 127.0.0.1:" + port},
  };
  for (const auto& args : cases) {
    const LauncherRun run = run_launcher(args);
    EXPECT_EQ(run.code, kExitBadProbe) << (args.size() > 1 ? args[1] : "(none)");
    EXPECT_LT(run.took, 2s) << (args.size() > 1 ? args[1] : "(none)");
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(silent.got().empty());
}

// Six or seven requests of 20 bytes, one and the same id, spaced by the main program's own
// resend time; the answer 3 after the deadline and before one more read time-out.
TEST(LauncherProbe, ASilentPortGetsTheSameRequestUntilTheDeadline) {
  const session::UdpCheckTiming timing{};
  EXPECT_EQ(timing.deadline, kProbeDeadline);
  EXPECT_EQ(timing.resend, kProbeReadTimeout);
  SilentPort silent;
  const LauncherRun run =
      run_launcher({"--udp-probe", "127.0.0.1:" + std::to_string(silent.port())});
  EXPECT_EQ(run.code, kExitNotAnswered);
  EXPECT_GE(run.took, timing.deadline);
  EXPECT_LT(run.took, timing.deadline + timing.resend + 100ms);
  std::this_thread::sleep_for(50ms);
  const auto got = silent.got();
  ASSERT_GE(got.size(), 6u);
  EXPECT_LE(got.size(), 7u);
  for (size_t i = 1; i < got.size(); ++i)
    EXPECT_GE(got[i].at - got[i - 1].at, timing.resend - 10ms) << "request " << i;

  KESTROVAN_REQUIRE_PEER(rtc::testing::tshark_available(), "tshark");
  std::vector<Bytes> datagrams;
  for (const auto& d : got) {
    EXPECT_EQ(d.bytes.size(), kRequestSize);
    datagrams.push_back(d.bytes);
  }
  auto decoded = rtc::testing::decode(datagrams, {"stun.type", "stun.id"}, "stun");
  ASSERT_EQ(decoded.size(), got.size());
  const auto first_id = decoded[1]["stun.id"];
  ASSERT_EQ(first_id.size(), 1u);
  std::string sent_id;
  for (size_t i = 8; i < kRequestSize; ++i)
    sent_id += fmt::format("{:02x}", std::to_integer<int>(got[0].bytes[i]));
  EXPECT_EQ(first_id[0], sent_id);
  for (auto& [frame, fields] : decoded) {
    EXPECT_EQ(fields["stun.type"], std::vector<std::string>{"0x0001"}) << frame;
    EXPECT_EQ(fields["stun.id"], first_id) << frame;
  }
}

// The scripted server of testing/stun_responder.py: its port, then after the probe the requests
// it got.
struct Responder {
  FILE* pipe = nullptr;
  uint16_t port = 0;
  explicit Responder(const std::string& mode, const std::string& family = "4") {
    const std::string command = std::string("/usr/bin/python3 ") + KESTROVAN_SOURCE_DIR +
                                "/src/launcher/testing/stun_responder.py " + mode + " " + family;
    pipe = ::popen(command.c_str(), "r");
    char line[64] = {};
    if (pipe && std::fgets(line, sizeof line, pipe))
      port = static_cast<uint16_t>(std::atoi(line));
  }
  ~Responder() {
    if (pipe)
      ::pclose(pipe);
  }
  struct Request {
    long ms = 0;
    size_t size = 0;
    std::string id;
  };
  std::vector<Request> requests() {
    std::vector<Request> out;
    char line[256];
    while (pipe && std::fgets(line, sizeof line, pipe)) {
      std::istringstream in(line);
      Request r;
      in >> r.ms >> r.size >> r.id;
      out.push_back(r);
    }
    return out;
  }
};

TEST(LauncherProbe, OnlyAnAnswerFromTheAddressWithTheIdCounts) {
  struct Case {
    const char* mode;
    size_t requests;  // 2: the first answer is passed over and the request goes again at once
    const char* family = "4";
  };
  const Case cases[] = {
      {"success", 1}, {"error", 1},    {"cookie", 1},       {"other-port", 2},
      {"short", 2},   {"wrong-id", 2}, {"success", 1, "6"},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    Responder responder(c.mode, c.family);
    ASSERT_NE(responder.port, 0) << c.mode;
    const std::string port = std::to_string(responder.port);
    const std::string address =
        std::string_view(c.family) == "6" ? "[::1]:" + port : "127.0.0.1:" + port;
    // A further argument is ignored.
    EXPECT_EQ(run_launcher({"--udp-probe", address, "ignored"}).code, kExitDone) << c.mode;
    const auto requests = responder.requests();
    ASSERT_EQ(requests.size(), c.requests) << c.mode;
    for (const auto& r : requests) {
      EXPECT_EQ(r.size, kRequestSize) << c.mode;
      EXPECT_EQ(r.id, requests[0].id) << c.mode;
    }
    if (c.requests == 2) {
      EXPECT_LT(requests[1].ms, 450) << c.mode << ": sent again at once, not after a time-out";
    }
    ids.push_back(requests[0].id);
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end()) << "a new id for every probe";
}

TEST(LauncherProbe, CoturnAnswers) {
  KESTROVAN_REQUIRE_PEER(rtc::testing::Coturn::installed(), "coturn");
  rtc::testing::Coturn server;
  ASSERT_TRUE(server.started());
  // Once coturn listens, the launcher's probe is answered, on IPv4 and IPv6.
  ASSERT_TRUE(*session::udp_check_sockets(server.address("127.0.0.1"), {5000ms, 100ms}));
  EXPECT_EQ(run_launcher({"--udp-probe", "127.0.0.1:" + std::to_string(server.port())}).code,
            kExitDone)
      << server.log_text();
  EXPECT_EQ(run_launcher({"--udp-probe", "[::1]:" + std::to_string(server.port())}).code, kExitDone)
      << server.log_text();
}

// The note says which kind of Windows program each program file stands for; the launcher holds
// nothing of the project's libraries.
TEST(LauncherProgram, ItsFileCarriesTheNoteAndNoLibrary) {
  EXPECT_EQ(*install::read_pe_subsystem(KESTROVAN_LAUNCHER_PATH), install::kSubsystemWindowsGui);
  EXPECT_EQ(*install::read_pe_subsystem(KESTROVAN_STREAMER_PATH),
            install::kSubsystemWindowsConsole);
  const std::string symbols =
      rtc::testing::command_output(std::string("nm -C '") + KESTROVAN_LAUNCHER_PATH + "'");
  ASSERT_NE(symbols.find("kestrovan::launcher::udp_probe"), std::string::npos);
  std::istringstream lines(symbols);
  std::string line;
  while (std::getline(lines, line)) {
    const auto at = line.find("kestrovan::");
    if (at != std::string::npos) {
      EXPECT_EQ(line.compare(at, 21, "kestrovan::launcher::"), 0) << line;
    }
  }
}

}  // namespace
}  // namespace kestrovan::launcher
