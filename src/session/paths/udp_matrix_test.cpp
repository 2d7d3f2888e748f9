// The socket matrix: the mode texts, the verdict and the remembered state as tables on a manual
// clock; then the matrix itself against coturn with the native sockets made deaf, and in a network
// namespace of the test's own where nftables drops every datagram to the STUN port.
#include "session/paths/udp_matrix.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "rtc/testing/coturn_harness.h"
#include "runtime/task_runtime.h"
#include "runtime/testing/fake_runtime.h"
#include "session/paths/testing/udp_test_services.h"
#include "session/paths/udp_check.h"

namespace kestrovan::session {
namespace {

using namespace std::chrono_literals;

constexpr SocketMode kNative{};
constexpr SocketMode kPlain{.plain = true};
constexpr SocketMode kWildcard{.wildcard = true};
constexpr SocketMode kPlainWildcard{.wildcard = true, .plain = true};
constexpr SocketMode kNativeIcmp{.icmp_reports = true};

MatrixProbeResult answered(SocketMode m, uint64_t ms = 2) {
  return {ms, ProbeOutcome::Answered, m};
}
MatrixProbeResult unanswered(SocketMode m) {
  return {3000, ProbeOutcome::Unanswered, m};
}
MatrixProbeResult not_asked(SocketMode m) {
  return {0, ProbeOutcome::NotAsked, m};
}

TEST(SocketModeTest, TextsAndDebugForm) {
  struct Case {
    SocketMode mode;
    const char* text;
  };
  const Case cases[] = {
      {kNative, "native"},
      {kPlain, "plain"},
      {kWildcard, "wildcard"},
      {kPlainWildcard, "plain wildcard"},
      {kNativeIcmp, "native +icmp"},
      {{.plain = true, .icmp_reports = true}, "plain +icmp"},
      {{.wildcard = true, .icmp_reports = true}, "wildcard +icmp"},
      {{.wildcard = true, .plain = true, .icmp_reports = true}, "plain wildcard +icmp"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(socket_mode_text(c.mode), c.text);
  EXPECT_EQ(socket_mode_debug(kPlain),
            "SocketMode { wildcard: false, plain: true, icmp_reports: false }");
}

TEST(SocketModeVerdictTest, Table) {
  struct Case {
    const char* what;
    std::vector<MatrixProbeResult> results;
    bool wait_ran_out;
    bool final;
    std::optional<SocketMode> verdict;
  };
  const Case cases[] = {
      {"native answers first", {answered(kNative)}, false, false, kNative},
      {"native answers after a fallback",
       {answered(kPlain), answered(kNative)},
       false,
       false,
       kNative},
      {"a fallback while native still runs", {answered(kWildcard)}, false, false, std::nullopt},
      {"the extra second ran out", {answered(kWildcard)}, true, false, kWildcard},
      {"plain before wildcard", {answered(kWildcard), answered(kPlain)}, true, false, kPlain},
      {"native ended unanswered",
       {answered(kPlainWildcard), unanswered(kNative)},
       false,
       false,
       kPlainWildcard},
      {"native ended, nothing answered yet", {unanswered(kNative)}, false, false, std::nullopt},
      {"only native +icmp answered",
       {answered(kNativeIcmp), unanswered(kNative)},
       false,
       false,
       std::nullopt},
      {"only native +icmp answered, final",
       {answered(kNativeIcmp), unanswered(kNative), unanswered(kPlain), unanswered(kWildcard),
        unanswered(kPlainWildcard)},
       false,
       true,
       kNative},
      {"no outward address: only the wildcard probes decide",
       {not_asked(kNative), not_asked(kPlain), not_asked(kNativeIcmp), answered(kPlainWildcard)},
       false,
       false,
       kPlainWildcard},
      {"nothing answered, final", {unanswered(kNative)}, false, true, kNative},
      {"no result at all, final", {}, false, true, kNative},
  };
  for (const auto& c : cases)
    EXPECT_EQ(socket_mode_verdict(c.results, c.wait_ran_out, c.final), c.verdict) << c.what;
}

TEST(SocketModeVerdictTest, ResultsText) {
  const std::vector<MatrixProbeResult> results = {unanswered(kNativeIcmp), answered(kNative, 3),
                                                  not_asked(kWildcard), unanswered(kPlain)};
  EXPECT_EQ(matrix_results_text(results),
            "native: answered in 3 ms, plain: unanswered, wildcard: not asked, plain wildcard: ?, "
            "native +icmp: unanswered");
}

struct RememberedTest : ::testing::Test {
  testing::TestServices services{{.manual_clock = true}};
  void SetUp() override { forget_udp_state_for_testing(); }
  void TearDown() override { forget_udp_state_for_testing(); }
  platform::ManualClock& clock() { return services.clock(); }
};

TEST_F(RememberedTest, ANativeVerdictStoresNone) {
  EXPECT_EQ(remembered_socket_mode(), kNative);
  remember_socket_mode(kPlain);
  EXPECT_EQ(remembered_socket_mode_raw(), kPlain);
  remember_socket_mode(kNative);
  EXPECT_EQ(remembered_socket_mode_raw(), std::nullopt);
  EXPECT_EQ(remembered_socket_mode(), kNative);
}

TEST_F(RememberedTest, UnansweredLatelyIsAtMost600SecondsWithTheSameMode) {
  struct Case {
    const char* what;
    std::chrono::nanoseconds later;
    SocketMode asked;
    bool lately;
  };
  const Case cases[] = {
      {"at once", 0s, kPlain, true},
      {"600 s later", 600s, kPlain, true},
      {"600 s and 1 ns later", 600s + 1ns, kPlain, false},
      {"another mode", 1s, kNative, false},
      {"the same flags but one", 1s, {.plain = true, .icmp_reports = true}, false},
  };
  for (const auto& c : cases) {
    forget_udp_state_for_testing();
    note_udp_unanswered(kPlain, clock().steady_now());
    clock().advance(c.later);
    EXPECT_EQ(recently_unanswered(c.asked), c.lately) << c.what;
  }
}

TEST_F(RememberedTest, ANoteLosesToALaterAnswer) {
  const auto before = clock().steady_now();
  clock().advance(1s);
  note_udp_answered();
  note_udp_unanswered(kNative, before);  // a check that began before the answer
  EXPECT_FALSE(recently_unanswered(kNative));
  clock().advance(1s);
  note_udp_unanswered(kNative, clock().steady_now());
  EXPECT_TRUE(recently_unanswered(kNative));
  note_udp_answered();  // an answer removes the note
  EXPECT_FALSE(recently_unanswered(kNative));
}

// A probe that cannot bind is not asked, with its debug line; without an outward address only
// the wildcard probes bind at all.
TEST(UdpMatrixBindTest, AProbeThatCannotBindIsNotAsked) {
  testing::TestServices services;
  runtime::testing::LogCapture logs{std::string(kSessionPathsLogTarget)};
  const auto server = *SocketAddress::parse("127.0.0.1:9");
  std::vector<MatrixProbeResult> results;
  testing::run_task([](SocketAddress server,
                       std::vector<MatrixProbeResult>& results) -> runtime::Task {
    // Not an address of this machine.
    results.push_back(co_await udp_matrix_bind(server, IpAddress::parse("203.0.113.9"), kNative));
    results.push_back(co_await udp_matrix_bind(server, std::nullopt, kPlain));
  }(server, results));
  EXPECT_EQ(results, (std::vector<MatrixProbeResult>{not_asked(kNative), not_asked(kPlain)}));
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{"DEBUG the socket matrix could not bind native (Cannot assign "
                                     "requested address)"});
}

// The first non-loopback IPv4 address of this machine: sockets bound there reach loopback too.
std::optional<IpAddress> machine_address() {
  for (const auto& a : platform::make_linux_network()->interface_addresses()) {
    auto ip = IpAddress::parse(a.address);
    if (ip && ip->is_v4() && !a.loopback && a.up)
      return ip;
  }
  return std::nullopt;
}

struct MatrixRun {
  std::optional<SocketMode> early;
  std::chrono::nanoseconds early_after{};
  std::vector<std::string> lines;
};

// Runs the matrix against `server` and waits for its end.
MatrixRun run_matrix(const SocketAddress& server, std::optional<IpAddress> outward) {
  runtime::testing::LogCapture logs{std::string(kSessionPathsLogTarget)};
  MatrixRun run;
  auto rt = std::make_shared<runtime::TaskRuntime>();
  testing::run_task([](std::shared_ptr<runtime::TaskRuntime> rt, SocketAddress server,
                       std::optional<IpAddress> outward, MatrixRun& run) -> runtime::Task {
    auto [tx, rx] = runtime::channel<SocketMode>(1);
    auto [end_tx, end_rx] = runtime::channel<bool>(1);
    const auto start = rt->runtime_now();
    rt->runtime_spawn([](runtime::Task matrix, runtime::ChannelSender<bool> end) -> runtime::Task {
      co_await std::move(matrix);
      (void)end.try_send(true);
    }(udp_matrix_check(server, "session-1", outward, std::move(tx)), std::move(end_tx)));
    run.early = co_await rx.recv();
    run.early_after = rt->runtime_now() - start;
    EXPECT_TRUE(co_await end_rx.recv());
  }(rt, server, outward, run));
  run.lines = logs.lines();
  return run;
}

// With the native sockets deaf, the plain and wildcard ones still hear coturn: the early verdict
// is plain once native has had its extra second, and plain is remembered.
TEST(UdpMatrixCoturnTest, DeafNativeSocketsMakePlainTheMode) {
  KESTROVAN_REQUIRE_PEER(rtc::testing::Coturn::installed(), "coturn");
  auto outward = machine_address();
  if (!outward)
    GTEST_SKIP() << "this machine has no address but loopback";
  rtc::testing::Coturn server;
  ASSERT_TRUE(server.started());
  testing::TestServices services;
  forget_udp_state_for_testing();
  // coturn answers within a few hundred milliseconds of its start.
  ASSERT_TRUE(udp_check_sockets(server.address("127.0.0.1"), {5000ms, 100ms}).value());
  ::setenv("KESTROVAN_TEST_UDP_UNANSWERED", "webrtc", 1);
  auto run = run_matrix(server.address("127.0.0.1"), outward);
  ::unsetenv("KESTROVAN_TEST_UDP_UNANSWERED");
  EXPECT_EQ(run.early, kPlain);
  EXPECT_GE(run.early_after, kNativeGrace);
  EXPECT_LT(run.early_after, kProbeDeadline);
  ASSERT_FALSE(run.lines.empty());
  const std::string& line = run.lines.back();
  EXPECT_TRUE(
      line.starts_with("INFO the UDP check, socket by socket: native: unanswered, plain: "
                       "answered in "))
      << line;
  EXPECT_NE(line.find(", native +icmp: unanswered; the sockets for this PC: plain"),
            std::string::npos)
      << line;
  EXPECT_EQ(remembered_socket_mode_raw(), kPlain) << "a later session reads it";

  // A malformed delay counts as unset: every socket hears, native at once.
  ::setenv("KESTROVAN_TEST_UDP_UNANSWERED", "webrtc-peer-after:-5", 1);
  auto normal = run_matrix(server.address("127.0.0.1"), outward);
  ::unsetenv("KESTROVAN_TEST_UDP_UNANSWERED");
  EXPECT_EQ(normal.early, kNative);
  EXPECT_LT(normal.early_after, kNativeGrace);
  EXPECT_EQ(remembered_socket_mode_raw(), std::nullopt);
  forget_udp_state_for_testing();
}

// Runs inside the namespace that the next test makes (KESTROVAN_TEST_IN_NETNS set): coturn on its
// loopback, nftables dropping every datagram to coturn's port, the veth address as the outward one.
TEST(UdpMatrixInNamespace, EverySocketUnansweredGivesNative) {
  if (!std::getenv("KESTROVAN_TEST_IN_NETNS"))
    GTEST_SKIP() << "runs inside the namespace of UdpMatrixNamespaceTest";
  rtc::testing::Coturn server;
  ASSERT_TRUE(server.started());
  const std::string rules = fmt::format(
      "nft add table inet kestrovan && nft add chain inet kestrovan out "
      "'{{ type filter hook output priority 0; }}' && nft add rule inet kestrovan out udp dport {} "
      "drop",
      server.port());
  ASSERT_EQ(std::system(rules.c_str()), 0);
  testing::TestServices services;
  forget_udp_state_for_testing();
  auto outward = outward_local_address();
  ASSERT_TRUE(outward);
  EXPECT_EQ(outward->to_string(), "10.99.0.1");
  auto run = run_matrix(server.address("127.0.0.1"), outward);
  EXPECT_EQ(run.early, kNative);
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines.back(),
            "INFO the UDP check, socket by socket: native: unanswered, plain: unanswered, "
            "wildcard: unanswered, plain wildcard: unanswered, native +icmp: unanswered; the "
            "sockets for this PC: native");
  EXPECT_EQ(remembered_socket_mode_raw(), std::nullopt);
  // The session's own check hears nothing either.
  auto own = udp_check_server(fmt::format("127.0.0.1:{}", server.port()), {600ms, 200ms});
  ASSERT_TRUE(own);
  EXPECT_FALSE(own->answered);
}

TEST(UdpMatrixNamespaceTest, DroppedStunIsUnansweredOnEverySocket) {
  KESTROVAN_REQUIRE_PEER(rtc::testing::Coturn::installed(), "coturn");
  KESTROVAN_REQUIRE_PEER(::access("/usr/sbin/nft", X_OK) == 0, "nftables");
  KESTROVAN_REQUIRE_PEER(std::system("unshare -rn true >/dev/null 2>&1") == 0,
                         "a user and network namespace (unshare -rn)");
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string log = ::testing::TempDir() + "kestrovan-netns-" + std::to_string(::getpid());
  // lo up; a veth pair with an address and a default route, so an outward address exists.
  const std::string command = fmt::format(
      "KESTROVAN_TEST_IN_NETNS=1 unshare -rn sh -c 'ip link set lo up && "
      "ip link add v0 type veth peer name v1 && ip addr add 10.99.0.1/24 dev v0 && "
      "ip link set v0 up && ip link set v1 up && ip route add default via 10.99.0.2 && "
      "exec {} --gtest_filter=UdpMatrixInNamespace.*' >{} 2>&1",
      self, log);
  const int rc = std::system(command.c_str());
  std::ifstream in(log);
  const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(log);
  EXPECT_EQ(rc, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace
}  // namespace kestrovan::session
