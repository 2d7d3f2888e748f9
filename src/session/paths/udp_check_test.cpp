// The UDP checks: address texts, the answer rule, resolution, the own check against a scripted
// server (on short timings) and against coturn (the real 3 s once), the launcher probe with small
// scripts and with the built launcher in a program folder of the test's own, and the outward
// address.
#include "session/paths/udp_check.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/program_file.h"
#include "rtc/testing/coturn_harness.h"
#include "rtc/testing/stun_test_util.h"
#include "runtime/blocking.h"
#include "runtime/task_runtime.h"
#include "runtime/testing/fake_runtime.h"
#include "session/paths/testing/udp_test_services.h"
#include "session/paths/udp_matrix.h"

namespace kestrovan::session {
namespace {

using namespace std::chrono_literals;

IpAddress ip(std::string_view text) {
  return *IpAddress::parse(text);
}

TEST(AddressTextTest, ClassNamesAndCandidateSummaries) {
  struct Class {
    const char* address;
    const char* name;
  };
  const Class classes[] = {
      {"0.0.0.0", "unspecified IPv4"},
      {"127.0.0.1", "loopback IPv4"},
      {"127.255.0.9", "loopback IPv4"},
      {"10.1.2.3", "private IPv4"},
      {"172.16.0.1", "private IPv4"},
      {"172.31.255.255", "private IPv4"},
      {"172.32.0.1", "public IPv4"},
      {"192.168.1.20", "private IPv4"},
      {"169.254.3.4", "link-local IPv4"},
      {"100.64.0.1", "shared (CGNAT) IPv4"},
      {"100.127.255.255", "shared (CGNAT) IPv4"},
      {"100.128.0.1", "public IPv4"},
      {"203.0.113.5", "public IPv4"},
      {"::", "unspecified IPv6"},
      {"::1", "loopback IPv6"},
      {"fe80::1", "link-local IPv6"},
      {"febf::1", "link-local IPv6"},
      {"fc00::1", "unique-local IPv6"},
      {"fdff::1", "unique-local IPv6"},
      {"::ffff:192.0.2.1", "IPv4-mapped IPv6"},
      {"2001:db8::1", "global IPv6"},
  };
  for (const auto& c : classes)
    EXPECT_EQ(address_class_name(ip(c.address)), c.name) << c.address;

  struct Summary {
    const char* line;
    const char* text;
  };
  const Summary summaries[] = {
      {"candidate:1 1 UDP 100 192.168.1.20 50000 typ host", "host udp private IPv4"},
      {"candidate:2 1 udp 1686052607 203.0.113.5 40000 typ srflx raddr 10.0.0.5 rport 50000",
       "srflx udp public IPv4 (from a private IPv4 base)"},
      {"candidate:3 1 udp 2122260223 4a1f3c.local 50000 typ host", "host udp named"},
      {"candidate:4 1 TCP 100 10.0.0.5 9 typ host tcptype active", "host tcp private IPv4"},
      {"candidate:5 1 udp 100 192.0.2.9 5000 typ relay raddr host.example rport 1",
       "relay udp public IPv4 (from a named base)"},
      {"candidate:6 1 udp 100 192.0.2.9 5000 raddr", "? udp public IPv4"},
      {"candidate:7 1", "? ? ?"},
      {"", "? ? ?"},
  };
  for (const auto& c : summaries)
    EXPECT_EQ(candidate_summary(c.line), c.text) << c.line;
}

Bytes answer_bytes(uint16_t type, const rtc::TransactionId& id, uint32_t cookie = 0x2112A442) {
  Bytes out;
  ByteWriter w(out);
  w.u16(type);
  w.u16(0);
  w.u32(cookie);
  for (uint8_t b : id.bytes)
    w.u8(b);
  return out;
}

TEST(BindingAnswerTest, OnlyAResponseWithTheRequestsId) {
  const auto id = *new_transaction_id();
  const auto other = *new_transaction_id();
  const Bytes request = stun_binding_request(id);
  ASSERT_EQ(request.size(), kBindingRequestSize);
  EXPECT_EQ(request[0], std::byte{0x00});
  EXPECT_EQ(request[1], std::byte{0x01});
  EXPECT_EQ(request[4], std::byte{0x21});
  struct Case {
    const char* what;
    Bytes datagram;
    bool answers;
  };
  Bytes with_attribute = answer_bytes(0x0101, id);
  with_attribute.resize(32);
  Bytes short_one = answer_bytes(0x0101, id);
  short_one.pop_back();
  const Case cases[] = {
      {"success", answer_bytes(0x0101, id), true},
      {"error", answer_bytes(0x0111, id), true},
      {"success with attributes", with_attribute, true},
      {"a Binding indication", answer_bytes(0x0011, id), false},
      {"the request itself", request, false},
      {"another transaction", answer_bytes(0x0101, other), false},
      {"another cookie", answer_bytes(0x0101, id, 0x2112A443), false},
      {"19 bytes", short_one, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_stun_binding_answer(c.datagram, id), c.answers) << c.what;
}

TEST(ResolveTest, TheFirstIpv4AddressOrNone) {
  // localhost has ::1 and 127.0.0.1; the resolver may give ::1 first.
  EXPECT_EQ(resolve_stun_ipv4("localhost:3478"), SocketAddress::parse("127.0.0.1:3478"));
  EXPECT_EQ(resolve_stun_ipv4("127.0.0.1:19302"), SocketAddress::parse("127.0.0.1:19302"));
  EXPECT_EQ(resolve_stun_ipv4("[::1]:3478"), std::nullopt) << "IPv6 only";
  EXPECT_EQ(resolve_stun_ipv4("no-port"), std::nullopt);
  runtime::testing::LogCapture logs{std::string(kSessionPathsLogTarget)};
  EXPECT_EQ(resolve_first_ipv4("nothing.invalid:3478"), std::nullopt);
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_TRUE(
      logs.lines()[0].starts_with("DEBUG the UDP check could not resolve "
                                  "nothing.invalid:3478: "))
      << logs.lines()[0];
  EXPECT_FALSE(try_each_resolved_address("nothing.invalid:0").ok());
  EXPECT_EQ(try_each_resolved_address("nothing.invalid:0").error(),
            "could not resolve to any address");
}

// A STUN server on loopback that answers each request as its script says.
class ScriptedStun {
 public:
  struct Step {
    std::chrono::milliseconds delay{0};
    bool from_other_port = false;
    uint16_t type = 0x0101;
    bool other_id = false;
  };
  explicit ScriptedStun(std::vector<Step> steps)
      : steps_(std::move(steps)),
        server_([this](auto&, ByteSpan request, const SocketAddress& from) {
          answer(request, from);
        }) {}
  SocketAddress address() const { return server_.address(); }
  int requests() const { return requests_; }

 private:
  void answer(ByteSpan request, const SocketAddress& from) {
    if (request.size() < kBindingRequestSize)
      return;
    ++requests_;
    if (next_ >= steps_.size())
      return;
    const Step step = steps_[next_++];
    rtc::TransactionId id;
    for (size_t i = 0; i < id.bytes.size(); ++i)
      id.bytes[i] = static_cast<uint8_t>(request[8 + i]);
    if (step.other_id)
      id.bytes[0] ^= 0xff;
    std::this_thread::sleep_for(step.delay);
    (step.from_other_port ? other_ : server_).send(from, answer_bytes(step.type, id));
  }

  std::vector<Step> steps_;
  size_t next_ = 0;  // the server's thread only
  std::atomic<int> requests_{0};
  rtc::testing::LoopbackUdpServer other_;  // sends only
  rtc::testing::LoopbackUdpServer server_;
};

// On a scaled time line: 600 ms in all, a resend after each 200 ms.
constexpr UdpCheckTiming kShort{600ms, 200ms};

TEST(UdpCheckSocketsTest, OnlyTheServersAnswerInTimeCounts) {
  using Step = ScriptedStun::Step;
  struct Case {
    const char* what;
    std::vector<Step> steps;
    bool answered;
  };
  const Case cases[] = {
      {"an answer", {Step{}}, true},
      {"an error answer", {Step{.type = 0x0111}}, true},
      {"from another port, then from the server", {Step{.from_other_port = true}, Step{}}, true},
      {"only from another port",
       {Step{.from_other_port = true}, Step{.from_other_port = true}, Step{.from_other_port = true},
        Step{.from_other_port = true}},
       false},
      {"a Binding indication",
       {Step{.type = 0x0011}, Step{.type = 0x0011}, Step{.type = 0x0011}, Step{.type = 0x0011}},
       false},
      {"another transaction",
       {Step{.other_id = true}, Step{.other_id = true}, Step{.other_id = true},
        Step{.other_id = true}},
       false},
      {"late but before the deadline", {Step{.delay = 400ms}}, true},
      {"after the deadline", {Step{.delay = 800ms}}, false},
  };
  for (const auto& c : cases) {
    ScriptedStun server(c.steps);
    auto r = udp_check_sockets(server.address(), kShort);
    ASSERT_TRUE(r.ok()) << c.what;
    EXPECT_EQ(*r, c.answered) << c.what;
  }
  // Unanswered, the request goes out again after each resend interval.
  ScriptedStun silent({});
  EXPECT_FALSE(*udp_check_sockets(silent.address(), kShort));
  EXPECT_EQ(silent.requests(), 3);
}

// Blocking work runs on a thread of its own and hands its result to the waiting task; a job that
// throws gives none.
TEST(RunBlockingTest, ResultsComeBackToTheTask) {
  std::optional<std::optional<SocketAddress>> resolved;
  std::optional<int> thrown = 1;
  testing::run_task([](std::optional<std::optional<SocketAddress>>& resolved,
                       std::optional<int>& thrown) -> runtime::Task {
    resolved =
        co_await runtime::run_blocking_or_none([] { return resolve_stun_ipv4("localhost:3478"); });
    thrown =
        co_await runtime::run_blocking_or_none([]() -> int { throw std::runtime_error("no"); });
  }(resolved, thrown));
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, SocketAddress::parse("127.0.0.1:3478"));
  EXPECT_EQ(thrown, std::nullopt);
}

struct UdpStunCheckTest : ::testing::Test {
  testing::TestServices services{{.manual_clock = true}};
  runtime::testing::LogCapture logs{std::string(kSessionPathsLogTarget)};
  void SetUp() override { forget_udp_state_for_testing(); }
  void TearDown() override { forget_udp_state_for_testing(); }
};

TEST_F(UdpStunCheckTest, AnAnswerIsLoggedAndLeavesNoNote) {
  ScriptedStun server({ScriptedStun::Step{}});
  auto r = udp_stun_check(server.address().to_string(), "s-1", false, SocketMode{}, kShort);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->answered);
  EXPECT_EQ(r->server, server.address());
  EXPECT_FALSE(recently_unanswered(SocketMode{}));
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0],
            "INFO the UDP check: the server's STUN asked from a socket of its own");
}

// KESTROVAN_TEST_UDP_UNANSWERED=1: the real server is named, a silent loopback port is asked.
TEST_F(UdpStunCheckTest, TheTestFormAsksASilentLoopbackPort) {
  ScriptedStun server({ScriptedStun::Step{}, ScriptedStun::Step{}});
  const SocketMode plain{.plain = true};
  auto r = udp_stun_check(server.address().to_string(), "s-1", true, plain, kShort);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->answered);
  EXPECT_EQ(r->server, server.address());
  EXPECT_EQ(server.requests(), 0);
  EXPECT_TRUE(recently_unanswered(plain));
  EXPECT_FALSE(recently_unanswered(SocketMode{}));
}

TEST_F(UdpStunCheckTest, ACheckThatCannotRunGivesNothing) {
  EXPECT_EQ(udp_stun_check("nothing.invalid:3478", "s-1", false, SocketMode{}, kShort),
            std::nullopt);
  EXPECT_EQ(udp_stun_check("[::1]:3478", "s-1", false, SocketMode{}, kShort), std::nullopt);
  for (const auto& line : logs.lines())
    EXPECT_TRUE(line.starts_with("DEBUG")) << line;
}

TEST(UdpCheckCoturnTest, CoturnAnswersAndAClosedPortDoesNotIn3Seconds) {
  KESTROVAN_REQUIRE_PEER(rtc::testing::Coturn::installed(), "coturn");
  rtc::testing::Coturn server;
  ASSERT_TRUE(server.started());
  // Waits for coturn to listen, then the real check.
  ASSERT_TRUE(*udp_check_sockets(server.address("127.0.0.1"), {5000ms, 100ms}));
  auto r = udp_check_server(fmt::format("127.0.0.1:{}", server.port()));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->answered);
  // A closed port: the ICMP port-unreachables are passed over, the deadline is 3 s.
  const uint16_t closed = rtc::testing::free_udp_port(ip("127.0.0.1"));
  const auto start = std::chrono::steady_clock::now();
  auto none = udp_check_server(fmt::format("127.0.0.1:{}", closed));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->answered);
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 6s);  // the deadline, not twice it (the margin is for a loaded machine)
}

// A launcher script in a program folder of the test's own.
struct LauncherTest : ::testing::Test {
  std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) /
                              ("kestrovan-launcher-" + std::to_string(::getpid()));
  std::filesystem::path program = dir / "kestrovan-streamer";
  const SocketAddress server = *SocketAddress::parse("127.0.0.1:3478");

  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }

  void launcher(const std::string& body) {
    const auto path = dir / core::kLauncherFileName;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
};

TEST_F(LauncherTest, ExitCodesGiveTheVerdict) {
  testing::TestServices services({.program = program});
  // It gets "--udp-probe" and the address, and no standard handles.
  launcher(
      "[ \"$1\" = --udp-probe ] && [ \"$2\" = 127.0.0.1:3478 ] && [ $# -eq 2 ] || exit 9\n"
      "for fd in 0 1 2; do [ \"$(readlink /proc/$$/fd/$fd)\" = /dev/null ] || exit 8; done\n"
      "exit 0");
  EXPECT_EQ(launcher_udp_probe(server), LauncherVerdict::Answered);
  launcher("exit 3");
  EXPECT_EQ(launcher_udp_probe(server), LauncherVerdict::NotAnswered);
  launcher("exit 4");
  EXPECT_EQ(launcher_udp_probe(server), LauncherVerdict::Unknown);
}

TEST_F(LauncherTest, AMissingLauncherStartsNothing) {
  testing::TestServices services({.program = program});
  EXPECT_EQ(launcher_udp_probe(server), LauncherVerdict::Unknown);
  std::filesystem::create_directory(dir / core::kLauncherFileName);  // not a file
  EXPECT_EQ(launcher_udp_probe(server), LauncherVerdict::Unknown);
}

// The real launcher, as the install writes it beside the program: answered by coturn, not
// answered by a port that reads without answering.
TEST_F(LauncherTest, TheBuiltLauncherAnswersByItsExitCode) {
  KESTROVAN_REQUIRE_PEER(rtc::testing::Coturn::installed(), "coturn");
  testing::TestServices services({.program = program});
  std::filesystem::copy_file(KESTROVAN_LAUNCHER_PATH, dir / core::kLauncherFileName);
  rtc::testing::Coturn coturn;
  ASSERT_TRUE(coturn.started());
  ASSERT_TRUE(*udp_check_sockets(coturn.address("127.0.0.1"), {5000ms, 100ms}));
  EXPECT_EQ(launcher_udp_probe(coturn.address("127.0.0.1")), LauncherVerdict::Answered);
  EXPECT_EQ(launcher_udp_probe(coturn.address("::1")), LauncherVerdict::Answered);
  rtc::testing::LoopbackUdpSocket silent;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(launcher_udp_probe(SocketAddress{ip("127.0.0.1"), silent.port}),
            LauncherVerdict::NotAnswered);
  EXPECT_GE(std::chrono::steady_clock::now() - start, UdpCheckTiming{}.deadline);
}

// One that hangs is killed and reaped at 5 s (on the manual clock).
TEST_F(LauncherTest, ALauncherOverItsTimeIsKilled) {
  testing::TestServices services({.manual_clock = true, .program = program});
  const auto pid_file = dir / "pid";
  launcher("echo $$ > " + pid_file.string() + ".part && mv " + pid_file.string() + ".part " +
           pid_file.string() + "\nexec sleep 60");
  std::atomic<bool> done{false};
  std::thread advance([&] {
    // Time moves once the launcher runs for sure (it has written its pid).
    auto& clock = services.clock();
    while (!done) {
      if (clock.sleepers() > 0 && std::filesystem::exists(pid_file))
        clock.advance(kLauncherPoll);
      std::this_thread::sleep_for(1ms);
    }
  });
  const auto start = services.clock().steady_now();
  const LauncherVerdict verdict = launcher_udp_probe(server);
  done = true;
  advance.join();
  EXPECT_EQ(verdict, LauncherVerdict::Unknown);
  EXPECT_GE(services.clock().steady_now() - start, kLauncherLimit);
  std::ifstream in(pid_file);
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_NE(::kill(pid, 0), 0) << "the launcher is gone, and reaped";
}

TEST(OutwardAddressTest, UnspecifiedLoopbackAndFailuresGiveNone) {
  struct Case {
    std::optional<std::string> reported;
    std::optional<std::string> outward;
  };
  const Case cases[] = {
      {"192.0.2.2", "192.0.2.2"}, {"2001:db8::5", "2001:db8::5"}, {"0.0.0.0", std::nullopt},
      {"0.1.2.3", std::nullopt},  {"127.0.0.1", std::nullopt},    {"127.1.1.1", std::nullopt},
      {"::", std::nullopt},       {"::1", std::nullopt},          {std::nullopt, std::nullopt},
      {"garbage", std::nullopt},
  };
  for (const auto& c : cases) {
    testing::TestServices services({.outward = c.reported});
    auto got = outward_local_address();
    EXPECT_EQ(got ? std::optional(got->to_string()) : std::nullopt, c.outward)
        << c.reported.value_or("(none)");
  }
}

}  // namespace
}  // namespace kestrovan::session
