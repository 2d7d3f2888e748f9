// The TURN-over-TCP bridge against real peers: Debian's coturn listening over TCP and TLS only
// (no UDP), coturn's own UDP TURN client (turnutils_uclient) as the WebRTC socket and
// turnutils_peer as the peer behind the relay; and, in a network namespace of the test's own
// with a veth pair, a sender that is not this PC's. Skipped when a peer is missing, unless CI is
// set.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "rtc/testing/coturn_harness.h"
#include "rtc/testing/stun_test_util.h"
#include "runtime/testing/test_support.h"
#include "session/paths/testing/turn_tcp_test_support.h"
#include "session/paths/testing/udp_test_services.h"
#include "session/paths/turn_tcp.h"
#include "session/paths/udp_check.h"

extern char** environ;

namespace kestrovan::session {
namespace {

using namespace std::chrono_literals;
using rtc::testing::Coturn;
using testing::FieldLogCapture;
using testing::wait_until;

constexpr char kUclient[] = "/usr/bin/turnutils_uclient";
constexpr char kPeer[] = "/usr/bin/turnutils_peer";

bool tools_installed() {
  return Coturn::installed() && ::access(kUclient, X_OK) == 0 && ::access(kPeer, X_OK) == 0;
}

// A folder of the test's own, removed at the end.
struct TempDir {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() /
      ("kestrovan-turn-tcp-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
  TempDir() { std::filesystem::create_directories(path); }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  static inline int counter = 0;
};

// A certificate authority of the test's own and a server certificate for 127.0.0.1 and
// localhost, made with the openssl tool.
struct TestCertificates {
  TempDir dir;
  std::string ca = (dir.path / "ca.pem").string();
  std::string cert = (dir.path / "server.pem").string();
  std::string key = (dir.path / "server.key").string();
  bool made = false;

  TestCertificates() {
    const std::string d = dir.path.string();
    const std::string script =
        "cd " + d +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "
        "ca.key -out ca.pem -days 2 -subj '/CN=Kestrovan test CA'"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key "
        "-out server.csr -subj '/CN=TURN test server'"
        " && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext.cnf"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out "
        "server.pem -days 2 -extfile ext.cnf";
    made = std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
  }
};

// turnutils_peer on 127.0.0.1: echoes every datagram.
class EchoPeer {
 public:
  EchoPeer() : port_(rtc::testing::free_udp_port(*IpAddress::parse("127.0.0.1"))) {
    const std::string p = std::to_string(port_);
    const char* argv[] = {kPeer, "-L", "127.0.0.1", "-p", p.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, kPeer, &actions, nullptr, const_cast<char**>(argv), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~EchoPeer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  uint16_t port() const { return port_; }

 private:
  uint16_t port_;
  pid_t pid_ = -1;
};

// uclient makes two sockets to its server: a probe's (an allocation it then forgets) and the one
// it relays through. A bridge serves one WebRTC socket, so this small relay gives each socket of
// uclient's a bridge of its own, in the order they appear.
class SocketSplitter {
 public:
  explicit SocketSplitter(std::vector<SocketAddress> bridges) : bridges_(std::move(bridges)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~SocketSplitter() {
    stop_ = true;
    thread_.join();
  }
  SocketAddress address() const { return front_.address(); }

 private:
  struct Route {
    SocketAddress client;
    std::unique_ptr<testing::UdpClient> upstream;
  };

  void serve() {
    std::vector<Route> routes;
    Bytes buf(65536);
    while (!stop_) {
      std::vector<pollfd> fds{{front_.fd(), POLLIN, 0}};
      for (auto& r : routes)
        fds.push_back({r.upstream->fd(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 10) <= 0)
        continue;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN))
          continue;
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        const ssize_t n = ::recvfrom(fds[i].fd, buf.data(), buf.size(), 0,
                                     reinterpret_cast<sockaddr*>(&ss), &len);
        if (n < 0)
          continue;
        const ByteSpan d(buf.data(), static_cast<size_t>(n));
        if (i > 0) {
          front_.send(routes[i - 1].client, d);
          continue;
        }
        const auto from = *SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
        auto route = std::find_if(routes.begin(), routes.end(),
                                  [&](const Route& r) { return r.client == from; });
        if (route == routes.end()) {
          if (routes.size() == bridges_.size())
            continue;
          routes.push_back({from, std::make_unique<testing::UdpClient>()});
          route = routes.end() - 1;
        }
        route->upstream->send(bridges_[static_cast<size_t>(route - routes.begin())], d);
      }
    }
  }

  std::vector<SocketAddress> bridges_;
  testing::UdpClient front_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// coturn's UDP client through the splitter and the bridges to the peer: `n` ChannelData messages
// of 171 bytes (so each is padded on the stream), no RTCP socket (-c). Its report.
std::string uclient_through(const SocketSplitter& splitter, const EchoPeer& peer, int n) {
  return rtc::testing::command_output(fmt::format(
      "timeout 60 {} -c -n {} -l 171 -z 5 -u alice -w secret-pass -p {} -e 127.0.0.1 -r {} {} "
      "2>&1",
      kUclient, n, splitter.address().port, peer.port(), splitter.address().ip.to_string()));
}

bool lost_nothing(const std::string& report, int n) {
  return report.find("Total lost packets 0 (0.000000%)") != std::string::npos &&
         report.find(fmt::format("tot_send_msgs={}, tot_recv_msgs={}", n, n)) != std::string::npos;
}

TurnTcpBridge start_bridge(std::vector<TcpRelay> relays) {
  std::optional<TurnTcpBridge> out;
  testing::run_task(
      [](std::vector<TcpRelay> relays, std::optional<TurnTcpBridge>& out) -> runtime::Task {
        auto bridge = turn_tcp_bridge_start(std::move(relays), {});
        CO_ASSERT(bridge.ok());
        out.emplace(std::move(*bridge));
        co_return;
      }(std::move(relays), out));
  EXPECT_TRUE(out);
  return std::move(*out);
}

std::vector<SocketAddress> addresses(const std::vector<TurnTcpBridge>& bridges) {
  std::vector<SocketAddress> out;
  for (const auto& b : bridges)
    out.push_back(b.local_address());
  return out;
}

// Two closed ports first: each bridge connects through the third relay, and uclient's
// allocation, permission, channel and 50 messages cross over TCP with nothing lost.
TEST(TurnTcpCoturnTest, OverTcpThroughTheThirdRelay) {
  KESTROVAN_REQUIRE_PEER(tools_installed(), "coturn and its test tools");
  testing::TestServices services({.outward = std::optional<std::string>()});
  FieldLogCapture logs(kTurnTcpLogTarget);
  Coturn server({.streams_only = true});
  ASSERT_TRUE(server.started());
  EchoPeer peer;
  const uint16_t closed = testing::closed_tcp_port();
  const std::vector<TcpRelay> relays = {{"127.0.0.1", closed, false},
                                        {"127.0.0.1", closed, true},
                                        {"127.0.0.1", server.port(), false}};
  std::vector<TurnTcpBridge> bridges;
  bridges.push_back(start_bridge(relays));
  bridges.push_back(start_bridge(relays));
  SocketSplitter splitter(addresses(bridges));
  ASSERT_TRUE(
      wait_until([&] { return server.log_text().find("listener opened") != std::string::npos; }));
  const std::string report = uclient_through(splitter, peer, 50);
  EXPECT_TRUE(lost_nothing(report, 50)) << report << server.log_text();
  EXPECT_TRUE(bridges[0].allocated()) << "the probe's allocation";
  EXPECT_TRUE(bridges[1].allocated());
  const auto connected = logs.with("TURN over TCP connected");
  ASSERT_EQ(connected.size(), 2u);
  EXPECT_EQ(connected[0].fields.at("relay"), "TCP 127.0.0.1:" + std::to_string(server.port()));
  EXPECT_TRUE(connected[0].fields.contains("ms"));
  const std::string refused =
      "TURN over TCP: connecting to TCP 127.0.0.1:" + std::to_string(closed) +
      ": Connection refused";
  EXPECT_EQ(logs.with(refused).size(), 2u);
  EXPECT_EQ(logs.with("TURN over TLS: connecting to TLS 127.0.0.1:" + std::to_string(closed) +
                      ": Connection refused")
                .size(),
            2u);
  EXPECT_NE(server.log_text().find("ALLOCATE processed, success"), std::string::npos);
  // The server has no UDP listener: dropping the bridges closes the sessions' TCP sockets.
  bridges.clear();
  EXPECT_TRUE(wait_until([&] {
    return server.log_text().find("TCP socket closed remotely") != std::string::npos;
  })) << server.log_text();
}

// The same over TLS, the server's certificate checked against a CA the test made
// (SSL_CERT_FILE); without that CA the handshake fails with the check's error.
TEST(TurnTcpCoturnTest, OverTlsCheckedAgainstTheTrustStore) {
  KESTROVAN_REQUIRE_PEER(tools_installed(), "coturn and its test tools");
  testing::TestServices services({.outward = std::optional<std::string>()});
  TestCertificates certificates;
  ASSERT_TRUE(certificates.made);
  Coturn server(
      {.streams_only = true, .cert_file = certificates.cert, .key_file = certificates.key});
  ASSERT_TRUE(server.started());
  EchoPeer peer;
  ASSERT_TRUE(wait_until([&] {
    return server.log_text().find("listener opened on : 127.0.0.1:" +
                                  std::to_string(server.tls_port())) != std::string::npos;
  }));
  const TcpRelay relay{"127.0.0.1", server.tls_port(), true};
  {
    FieldLogCapture logs(kTurnTcpLogTarget);
    auto bridge = start_bridge({relay});
    testing::UdpClient client;
    client.send(bridge.local_address(), Bytes(20, std::byte{0}));
    ASSERT_TRUE(wait_until([&] { return logs.lines().size() >= 2; }));
    EXPECT_TRUE(logs.lines()[0].message.starts_with(
        "TURN over TLS: the TLS handshake: certificate verify failed"))
        << logs.lines()[0].message;
  }
  const char* old = std::getenv("SSL_CERT_FILE");
  const std::optional<std::string> kept = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("SSL_CERT_FILE", certificates.ca.c_str(), 1);
  FieldLogCapture logs(kTurnTcpLogTarget);
  std::vector<TurnTcpBridge> bridges;
  bridges.push_back(start_bridge({relay}));
  bridges.push_back(start_bridge({relay}));
  SocketSplitter splitter(addresses(bridges));
  const std::string report = uclient_through(splitter, peer, 50);
  kept ? ::setenv("SSL_CERT_FILE", kept->c_str(), 1) : ::unsetenv("SSL_CERT_FILE");
  EXPECT_TRUE(lost_nothing(report, 50)) << report << server.log_text();
  EXPECT_TRUE(bridges[1].allocated());
  EXPECT_EQ(logs.with("TURN over TLS connected").size(), 2u);
  const std::string log = server.log_text();
  EXPECT_NE(log.find("method=TLSv1"), std::string::npos) << log;
  EXPECT_NE(log.find("ALLOCATE processed, success"), std::string::npos) << log;
}

// In a network namespace with a veth pair holding 10.77.0.1 (this PC's outward address there)
// and 10.77.0.2: a sender at 10.77.0.2 is not this PC's own socket, so it gets nothing, neither
// from a serving bridge nor from a retired one; the PC's own socket is served and answered.
constexpr char kInNamespace[] = "KESTROVAN_TURN_TCP_NETNS";

TEST(TurnTcpNamespaceTest, ASenderThatIsNotThisPcsGetsNothing) {
  if (!std::getenv(kInNamespace)) {
    const bool tools =
        ::access("/usr/bin/unshare", X_OK) == 0 && ::access("/usr/sbin/ip", X_OK) == 0;
    KESTROVAN_REQUIRE_PEER(tools, "unshare and ip");
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string script =
        "ip link set lo up && ip link add v0 type veth peer name v1 && "
        "ip addr add 10.77.0.1/24 dev v0 && ip addr add 10.77.0.2/24 dev v1 && "
        "ip link set v0 up && ip link set v1 up && ip route add default via 10.77.0.254 dev v0 "
        "&& " +
        std::string(kInNamespace) + "=1 exec " + self +
        " --gtest_filter=TurnTcpNamespaceTest.ASenderThatIsNotThisPcsGetsNothing";
    const std::string out =
        rtc::testing::command_output("unshare -rn sh -c '" + script + "' 2>&1; echo \"exit=$?\"");
    if (out.find("exit=0") == std::string::npos && !testing::in_ci() &&
        out.find("Operation not permitted") != std::string::npos)
      GTEST_SKIP() << "no user and network namespaces here: " << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    return;
  }
  testing::TestServices services;  // the real network: its outward address is 10.77.0.1
  ASSERT_EQ(outward_local_address(), IpAddress::parse("10.77.0.1"));
  testing::ScriptedTcpServer server;
  auto bridge = start_bridge({{"127.0.0.1", server.port(), false}});
  EXPECT_EQ(bridge.local_address().ip, *IpAddress::parse("10.77.0.1"));
  EXPECT_TRUE(bridge.url().starts_with("turn:10.77.0.1:"));

  testing::UdpClient foreign(*IpAddress::parse("10.77.0.2"));
  testing::UdpClient own(*IpAddress::parse("10.77.0.1"));
  const Bytes allocate = rtc::testing::hex("0003 0000 2112a442 0102030405060708090a0b0c");
  const Bytes refresh = rtc::testing::hex("0004 0000 2112a442 0102030405060708090a0b0c");
  foreign.send(bridge.local_address(), allocate);
  EXPECT_EQ(foreign.receive(300ms), std::nullopt);
  EXPECT_EQ(server.accepted(), 0u) << "a foreign sender opens no connection";

  own.send(bridge.local_address(), allocate);
  ASSERT_TRUE(wait_until([&] { return server.received(0) == allocate; }));
  foreign.send(bridge.local_address(), allocate);
  EXPECT_EQ(foreign.receive(300ms), std::nullopt) << "and gets no refusal either";

  bridge.stop();
  ASSERT_TRUE(wait_until([&] { return server.ended(0); }));
  foreign.send(bridge.local_address(), refresh);
  EXPECT_EQ(foreign.receive(300ms), std::nullopt) << "a retired bridge is no reflector";
  own.send(bridge.local_address(), refresh);
  EXPECT_EQ(own.receive(), turn_local_answer(refresh));
}

}  // namespace
}  // namespace kestrovan::session
