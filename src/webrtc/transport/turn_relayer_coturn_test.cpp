// The TURN relayer against a real TURN server: Debian's coturn on loopback, driven the way the
// peer connection's driver drives it (one UDP socket, the relayer's transmits, events, inbound
// datagrams and deadlines), with a UDP echo peer behind the relay and tshark watching the wire.
// Skipped when coturn (or, for the wire checks, tshark) is missing, unless CI is set.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "rtc/testing/coturn_harness.h"
#include "rtc/stun_attributes.h"
#include "rtc/testing/stun_test_util.h"
#include "runtime/testing/fake_runtime.h"
#include "runtime/testing/test_support.h"
#include "webrtc/transport/turn_relayer.h"

extern char** environ;

namespace kestrovan::webrtc {

using namespace kestrovan::runtime;
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using rtc::testing::Coturn;

constexpr char kTshark[] = "/usr/bin/tshark";

bool in_ci() {
  return std::getenv("CI") != nullptr;
}

#define REQUIRE_PEER(present, what)                    \
  do {                                                 \
    if (!(present)) {                                  \
      if (in_ci())                                     \
        FAIL() << what << " is missing and CI is set"; \
      GTEST_SKIP() << what << " is not installed";     \
    }                                                  \
  } while (false)

SocketAddress addr(std::string_view text) {
  return *SocketAddress::parse(text);
}

Bytes text_bytes(std::string_view text) {
  auto b = as_bytes(text);
  return Bytes(b.begin(), b.end());
}

std::string text_of(const Bytes& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

int udp_on_loopback() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

void send_raw(int fd, const SocketAddress& to, ByteSpan data) {
  sockaddr_storage ss{};
  unsigned len = to.to_sockaddr(ss);
  ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
}

// A UDP peer behind the relay that sends every datagram back and keeps what it got, in order.
class EchoPeer {
 public:
  EchoPeer()
      : server_([this](rtc::testing::LoopbackUdpServer& self,
                       ByteSpan datagram,
                       const SocketAddress& from) {
          self.send(from, datagram);
          std::lock_guard lock(mutex_);
          got_.emplace_back(reinterpret_cast<const char*>(datagram.data()), datagram.size());
        }) {}
  SocketAddress address() const { return server_.address(); }
  std::vector<std::string> got() const {
    std::lock_guard lock(mutex_);
    return got_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> got_;  // guarded by mutex_
  rtc::testing::LoopbackUdpServer server_;
};

// tshark on the loopback interface, limited to one UDP port.
class WireCapture {
 public:
  explicit WireCapture(uint16_t port)
      : dir_(std::filesystem::temp_directory_path() /
             ("kestrovan-wire-" + std::to_string(::getpid()) + "-" + std::to_string(port))),
        port_(port) {
    std::filesystem::create_directories(dir_);
    const std::string filter = "udp port " + std::to_string(port);
    const std::string file = (dir_ / "wire.pcapng").string();
    const std::string log = (dir_ / "tshark.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const char* argv[] = {kTshark, "-i", "lo", "-f", filter.c_str(), "-w", file.c_str(), nullptr};
    if (posix_spawn(&pid_, kTshark, &actions, nullptr, const_cast<char**>(argv), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // tshark takes a while to start on a loaded machine.
    started_ = within(60s, [&] {
      std::ifstream in(log);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return text.find("Capture started") != std::string::npos;
    });
  }
  ~WireCapture() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  bool started() const { return pid_ > 0 && started_; }

  // Waits until `marker` (a datagram sent to the captured port after the traffic) is in the
  // file, so everything before it is too, then stops the capture.
  void finish(int marker_fd) {
    const Bytes marker = text_bytes("kestrovan-wire-marker");
    const auto to = addr("127.0.0.1:" + std::to_string(port_));
    EXPECT_TRUE(within(60s, [&] {
      send_raw(marker_fd, to, marker);
      return count("frame contains \"kestrovan-wire-marker\"") > 0;
    }));
    stop();
  }

  // The packets matching the display filter, the server's port decoded as STUN.
  int count(const std::string& filter) {
    const std::string out = rtc::testing::command_output(
        fmt::format("{} -r {} -d udp.port=={},stun -Y '{}' -T fields -e frame.number 2>/dev/null",
                    kTshark, (dir_ / "wire.pcapng").string(), port_, filter));
    return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
  }

 private:
  static bool within(std::chrono::seconds limit, const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() >= end)
        return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  void stop() {
    if (pid_ <= 0)
      return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  std::filesystem::path dir_;
  uint16_t port_;
  pid_t pid_ = -1;
  bool started_ = false;
};

// Runs `task` on a task runtime that lives as long as the test program and waits for its end.
// The short-lived block-on runtime would be torn down right after its last timer fired, while the
// timer thread may still hold copies of its executors for a moment.
void run_to_end(Task task) {
  static auto* scheduler = new TaskScheduler(2, "coturn-test");
  auto done = testing::start(*scheduler, std::move(task));
  if (done.wait_for(120s) != std::future_status::ready) {
    ADD_FAILURE() << "the test's task did not end in 120 s";
    std::abort();
  }
  done.get();
}

// The driver in miniature, on one UDP socket of loopback.
struct MiniDriver {
  std::shared_ptr<TaskRuntime> rt = std::make_shared<TaskRuntime>();
  std::shared_ptr<AsyncUdpSocket> socket;
  SocketAddress local;
  std::optional<TurnRelayer> relayer;
  std::vector<std::string> events;  // candidate lines and "end"
  std::vector<std::string> urls;    // of the candidates
  std::vector<TaggedDatagram> inbound;
  std::vector<Bytes> to_server;  // every datagram sent to the TURN server
  std::vector<Bytes> refused;    // received datagrams the relayer did not take

  // Runs `body` with the socket bound and the relayer made (servers, refresh interval).
  void run(std::vector<RTCIceServer> servers,
           std::optional<Duration> refresh,
           std::function<Future<void>(MiniDriver&)> body) {
    run_to_end([](MiniDriver& d, std::vector<RTCIceServer> servers, std::optional<Duration> refresh,
                  std::function<Future<void>(MiniDriver&)> body) -> Task {
      auto sock = d.rt->runtime_bind_udp(SocketFd(udp_on_loopback()));
      CO_ASSERT(sock.ok());
      d.socket = *sock;
      d.local = *d.socket->local_addr();
      d.relayer = turn_relayer_new({d.local}, std::move(servers), RTCIceTransportPolicy::All,
                                   refresh, d.rt, rtc::openssl_crypto_provider());
      co_await body(d);
      d.socket.reset();
    }(*this, std::move(servers), refresh, std::move(body)));
  }

  Future<void> gather() {
    auto r = co_await turn_relayer_gather(*relayer);
    EXPECT_TRUE(r.ok());
  }

  Future<void> flush() {
    while (auto t = turn_relayer_collect_transmits(*relayer)) {
      to_server.push_back(t->payload);
      auto sent = co_await socket->send_to(t->payload, t->peer_addr);
      EXPECT_TRUE(sent.ok());
    }
  }

  void take_events() {
    while (auto e = turn_relayer_handle_event(*relayer)) {
      if (std::holds_alternative<EndOfCandidates>(*e)) {
        events.push_back("end");
      } else {
        events.push_back(std::get<LocalCandidate>(*e).candidate.candidate);
        urls.push_back(std::get<LocalCandidate>(*e).candidate.url.value_or(""));
      }
    }
    while (auto d = turn_relayer_next_inbound(*relayer))
      inbound.push_back(std::move(*d));
  }

  // The driver loop until `done` holds or `limit` has passed.
  Future<void> pump_until(std::function<bool()> done, Duration limit) {
    const SteadyTime end = rt->runtime_now() + limit;
    std::vector<std::byte> buf(65536);
    for (;;) {
      take_events();
      co_await flush();
      if (done() || rt->runtime_now() >= end)
        co_return;
      Duration wait = 20ms;
      if (auto t = turn_relayer_next_timeout(*relayer))
        wait = std::clamp(std::chrono::duration_cast<Duration>(*t - rt->runtime_now()),
                          Duration::zero(), wait);
      auto got = co_await (socket->recv_from(buf) || rt->runtime_sleep(wait));
      if (got.index() == 0) {
        auto& r = std::get<0>(got);
        if (!r)
          continue;
        TaggedDatagram d{rt->runtime_now(), local,
                         r->second,         TransportProtocol::Udp,
                         std::nullopt,      Bytes(buf.begin(), buf.begin() + r->first)};
        if (turn_relayer_accepts(*relayer, d)) {
          auto handled = turn_relayer_handle_datagram(*relayer, d);
          EXPECT_TRUE(handled.ok()) << handled.error().text;
        } else {
          refused.push_back(d.payload);
        }
      }
      if (auto t = turn_relayer_next_timeout(*relayer); t && *t <= rt->runtime_now()) {
        auto handled = turn_relayer_handle_timeout(*relayer, rt->runtime_now());
        EXPECT_TRUE(handled.ok());
      }
    }
  }

  // The relayed address of the first candidate.
  std::optional<SocketAddress> relayed() const {
    for (const auto& [key, entry] : relayer->clients)
      if (entry.relayed_addr)
        return entry.relayed_addr;
    return std::nullopt;
  }

  Future<Result<void, WebrtcError>> send_via_relay(const SocketAddress& to, std::string_view text) {
    TaggedDatagram d{rt->runtime_now(),      *relayed(),   to,
                     TransportProtocol::Udp, std::nullopt, text_bytes(text)};
    co_return turn_relay_outbound(*relayer, std::move(d));
  }

  bool was_refused(const Bytes& datagram) const {
    return std::find(refused.begin(), refused.end(), datagram) != refused.end();
  }

  bool got_back(std::string_view text) const {
    return std::any_of(inbound.begin(), inbound.end(),
                       [&](const auto& d) { return text_of(d.payload) == text; });
  }

  // CreatePermission requests among the datagrams sent (a stale nonce would add a retry; coturn's
  // nonces outlive these tests).
  static size_t permission_requests(const std::vector<Bytes>& sent) {
    size_t n = 0;
    for (const auto& b : sent) {
      auto m = rtc::StunMessage::decode(b);
      if (m && m->method() == rtc::kMethodCreatePermission && m->cls() == rtc::StunClass::Request)
        ++n;
    }
    return n;
  }
};

std::string turn_url(const Coturn& server) {
  return fmt::format("turn:127.0.0.1:{}?transport=udp", server.port());
}

// The REST API's time-limited credentials: "expiry:user" and base64(HMAC-SHA1(secret, name)).
RTCIceServer rest_server(const Coturn& server, const std::string& secret, int64_t expiry) {
  const std::string name = fmt::format("{}:viewer", expiry);
  auto digest = rtc::openssl_crypto_provider()->hmac_sha1(as_bytes(std::string_view(secret)),
                                                          as_bytes(std::string_view(name)));
  std::string b64(4 * ((digest.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                reinterpret_cast<const unsigned char*>(digest.data()),
                                static_cast<int>(digest.size()));
  b64.resize(static_cast<size_t>(n));
  return RTCIceServer{{turn_url(server)}, name, b64};
}

int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(RelayerCoturnTest, ARelayCandidateThenTheEndThenDatagramsBothWays) {
  REQUIRE_PEER(Coturn::installed(), "coturn");
  const Bytes forged = {std::byte{0x40}, std::byte{0x00}, std::byte{0x00}, std::byte{0x04},
                        std::byte{'f'},  std::byte{'a'},  std::byte{'k'},  std::byte{'e'}};
  Coturn server;
  ASSERT_TRUE(server.started());
  EchoPeer echo;
  MiniDriver d;
  d.run({RTCIceServer{{turn_url(server)}, "alice", "secret-pass"}}, std::nullopt,
        [&](MiniDriver& d) -> Future<void> {
          co_await d.gather();
          co_await d.pump_until([&] { return !d.events.empty() && d.events.back() == "end"; }, 10s);
          CO_ASSERT(d.events.size() == 2u);
          CO_ASSERT((co_await d.send_via_relay(echo.address(), "ping")).ok());
          co_await d.pump_until([&] { return d.got_back("ping"); }, 10s);
          // A ChannelData from another port of the server's host is not the server's.
          int forger = udp_on_loopback();
          send_raw(forger, d.local, forged);
          co_await d.pump_until([&] { return d.was_refused(forged); }, 10s);
          ::close(forger);
        });
  ASSERT_EQ(d.events.size(), 2u);
  EXPECT_NE(d.events[0].find(" typ relay raddr 127.0.0.1 rport " + std::to_string(d.local.port)),
            std::string::npos)
      << d.events[0];
  EXPECT_EQ(d.urls[0], turn_url(server));
  EXPECT_EQ(d.events[1], "end");
  ASSERT_TRUE(d.got_back("ping"));
  const auto& back = d.inbound.front();
  EXPECT_EQ(back.local_addr, *d.relayed());
  EXPECT_EQ(back.peer_addr, echo.address());
  EXPECT_TRUE(d.was_refused(forged));
  EXPECT_EQ(d.inbound.size(), 1u) << "the forged datagram reached nobody";
}

TEST(RelayerCoturnTest, OnTheWireOnePermissionForANewPeerAndLifetimeZeroAtClose) {
  REQUIRE_PEER(Coturn::installed(), "coturn");
  REQUIRE_PEER(::access(kTshark, X_OK) == 0, "tshark");
  Coturn server;
  ASSERT_TRUE(server.started());
  WireCapture wire(server.port());
  ASSERT_TRUE(wire.started());
  EchoPeer echo;
  MiniDriver d;
  d.run({RTCIceServer{{turn_url(server)}, "alice", "secret-pass"}}, std::nullopt,
        [&](MiniDriver& d) -> Future<void> {
          co_await d.gather();
          co_await d.pump_until([&] { return d.relayed().has_value(); }, 10s);
          CO_ASSERT(d.relayed());
          for (int i = 0; i < 65; ++i)
            CO_ASSERT((co_await d.send_via_relay(echo.address(), std::to_string(i))).ok());
          co_await d.pump_until([&] { return echo.got().size() >= 64; }, 10s);
          CO_ASSERT(turn_relayer_close_all(*d.relayer).ok());
          co_await d.flush();
          // coturn answers the deallocation; the answer reaches no client any more.
          co_await d.pump_until([&] { return !d.refused.empty(); }, 10s);
        });
  std::vector<std::string> expected;
  for (int i = 1; i < 65; ++i)
    expected.push_back(std::to_string(i));
  EXPECT_EQ(echo.got(), expected) << "the newest 64, in order";
  EXPECT_EQ(MiniDriver::permission_requests(d.to_server), 1u);
  int marker = udp_on_loopback();
  wire.finish(marker);
  ::close(marker);
  // Requests from us to the server, so coturn's answers do not count.
  const std::string to_server = fmt::format("udp.dstport == {} && ", server.port());
  EXPECT_EQ(wire.count(to_server + "stun.type == 0x0008"), 1);
  EXPECT_EQ(wire.count(to_server + "stun.type == 0x0004 && stun.att.lifetime == 0"), 1);
}

// The server binds an allocation to the user name that made it: a new name is a new allocation,
// which keeps relaying past its refreshes; the same name keeps the allocation and refreshes it.
TEST(RelayerCoturnTest, RotatedCredentialsKeepRelayingPastTheNextRefresh) {
  REQUIRE_PEER(Coturn::installed(), "coturn");
  const std::string secret = "kestrovan-test-secret";
  Coturn server({.static_auth_secret = secret});
  ASSERT_TRUE(server.started());
  EchoPeer echo;
  MiniDriver d;
  testing::LogCapture logs{"kestrovan_"};  // the relayer's and the TURN client's
  std::optional<SocketAddress> first_relayed;
  d.run({rest_server(server, secret, unix_now() + 3600)}, 1s, [&](MiniDriver& d) -> Future<void> {
    co_await d.gather();
    co_await d.pump_until([&] { return d.relayed().has_value(); }, 10s);
    CO_ASSERT(d.relayed());
    first_relayed = d.relayed();
    CO_ASSERT((co_await d.send_via_relay(echo.address(), "first")).ok());
    co_await d.pump_until([&] { return d.got_back("first"); }, 10s);

    // The same name again: rotated in place.
    turn_credentials_rotate(*d.relayer, d.relayer->ice_servers, RTCIceTransportPolicy::All);
    CO_ASSERT(d.relayer->state == TurnGatherState::Complete);

    // A new name: a new allocation on the same socket (asked again while the server lets the old
    // one go), then past its first refresh (1 s) and beyond.
    turn_credentials_rotate(*d.relayer, {rest_server(server, secret, unix_now() + 7200)},
                            RTCIceTransportPolicy::All);
    CO_ASSERT(d.relayer->state == TurnGatherState::Idle);
    co_await d.flush();
    co_await d.gather();
    co_await d.pump_until([&] { return d.relayed().has_value(); }, 10s);
    CO_ASSERT(d.relayed());
    co_await d.pump_until([] { return false; }, 2500ms);
    CO_ASSERT((co_await d.send_via_relay(echo.address(), "second")).ok());
    co_await d.pump_until([&] { return d.got_back("second"); }, 10s);
  });
  std::string trail = fmt::format("the echo peer got {} datagrams; {} CreatePermission sent\n",
                                  echo.got().size(), MiniDriver::permission_requests(d.to_server));
  for (const auto& line : logs.lines())
    trail += line + "\n";
  trail += server.log_text();
  EXPECT_TRUE(d.got_back("first")) << trail;
  EXPECT_TRUE(d.got_back("second")) << trail;
  EXPECT_TRUE(
      logs.contains(fmt::format("DEBUG TURN credentials rotated for {} via {}, allocation kept",
                                d.local.to_string(), turn_url(server))));
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find("TURN refresh failed"), std::string::npos) << line;
    EXPECT_FALSE(line.starts_with("ERROR")) << line;
  }
}

}  // namespace
}  // namespace kestrovan::webrtc
