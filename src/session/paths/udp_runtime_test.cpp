// ICMP-proof UDP sockets on loopback: the wildcard re-bind and its fall-back, ICMP errors passed
// over once per socket, the plain socket, the deaf test switch with the bridges' exemption, and
// the ready receive that drains a burst under the same rules.
#include "session/paths/udp_runtime.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "base/log.h"
#include "rtc/testing/coturn_harness.h"
#include "runtime/ready_receive.h"
#include "runtime/task_runtime.h"
#include "runtime/testing/fake_runtime.h"
#include "runtime/testing/test_support.h"
#include "session/paths/testing/udp_test_services.h"

namespace kestrovan::session {
namespace {

using namespace std::chrono_literals;
using runtime::SocketFd;
using runtime::Task;

SocketAddress addr(std::string_view text) {
  return *SocketAddress::parse(text);
}

SocketFd bound_udp(const SocketAddress& at) {
  SocketFd fd(::socket(at.ip.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_storage ss{};
  const unsigned len = at.to_sockaddr(ss);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len), 0) << at.to_string();
  return fd;
}

SocketAddress local_of(const SocketFd& fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  return *SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
}

void send_raw(const SocketFd& from, const SocketAddress& to, std::string_view text) {
  sockaddr_storage ss{};
  const unsigned len = to.to_sockaddr(ss);
  ::sendto(from.get(), text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
}

// Whole log lines with their fields ("WARN kestrovan_streamer::session: ... port=5000").
class FieldLog final : public log::Sink {
 public:
  FieldLog() : previous_(log::replace_sink_for_testing(this)) {}
  ~FieldLog() override { log::replace_sink_for_testing(previous_); }
  bool enabled(log::Level, std::string_view target) const override {
    return target == kSessionPathsLogTarget;
  }
  void write(const log::Record& r) override {
    std::lock_guard lock(mutex_);
    std::string line = log::format_body(r);
    line.erase(0, line.find_first_not_of(' '));
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  log::Sink* previous_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Runs `body` as a task (sockets need a task runtime on the calling thread).
void on_runtime(std::function<runtime::Future<void>()> body) {
  testing::run_task(
      [](std::function<runtime::Future<void>()> body) -> Task { co_await body(); }(std::move(body)));
}

runtime::Future<std::string> receive_text(AsyncUdpSocket& s) {
  std::vector<std::byte> buf(1500);
  for (;;) {
    auto got = co_await s.recv_from(buf);
    if (got)
      co_return std::string(reinterpret_cast<const char*>(buf.data()), got->first);
  }
}

TEST(DeafSwitchTest, Table) {
  using std::chrono::milliseconds;
  const SocketMode native{};
  const SocketMode plain{.plain = true};
  const SocketMode wildcard{.wildcard = true};
  const SocketMode icmp{.icmp_reports = true};
  struct Case {
    const char* value;
    SocketMode mode;
    bool peer;
    std::optional<milliseconds> delay;
  };
  const Case cases[] = {
      {"webrtc", native, false, 0ms},
      {"webrtc", icmp, false, 0ms},
      {"webrtc", plain, false, std::nullopt},
      {"webrtc", wildcard, true, std::nullopt},
      {"webrtc-all", plain, false, 0ms},
      {"webrtc-peer", native, true, 0ms},
      {"webrtc-peer", native, false, std::nullopt},
      {"webrtc-peer-after:3000", native, true, 3000ms},
      {"webrtc-peer-after:+3000", plain, true, 3000ms},
      {"webrtc-peer-after:3000", native, false, std::nullopt},
      {"webrtc-peer-after:18446744073709551615", native, true,
       milliseconds(std::numeric_limits<int64_t>::max())},
      {"webrtc-peer-after:18446744073709551616", native, true, std::nullopt},
      {"webrtc-peer-after:-5", native, true, std::nullopt},
      {"webrtc-peer-after:", native, true, std::nullopt},
      {"webrtc-peer-after:+", native, true, std::nullopt},
      {"webrtc-peer-after:3s", native, true, std::nullopt},
      {"webrtc-peer-after: 3", native, true, std::nullopt},
      {"1", native, true, std::nullopt},
      {"", native, true, std::nullopt},
      {"WEBRTC", native, true, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(deaf_delay(c.value, c.mode, c.peer), c.delay) << c.value << " peer " << c.peer;
}

TEST(IcmpProofTest, ForwardsAllButUdpSocketsAndItsName) {
  testing::TestServices services;
  auto rt = icmp_proof_runtime(SocketMode{.plain = true});
  EXPECT_EQ(rt->debug_text(),
            "IcmpProof { inner: TaskRuntime, mode: SocketMode { wildcard: false, plain: true, "
            "icmp_reports: false } }");
  EXPECT_EQ(rt->runtime_name(), "asio, ICMP-proof UDP");
  EXPECT_EQ(rt->mode(), (SocketMode{.plain = true}));
}

TEST(IcmpProofTest, AWildcardSocketKeepsItsPortAndReportsItsOwnAddress) {
  testing::TestServices services;
  on_runtime([]() -> runtime::Future<void> {
    auto rt = icmp_proof_runtime(SocketMode{.wildcard = true});
    SocketFd fd = bound_udp(addr("127.0.0.1:0"));
    const SocketAddress own = local_of(fd);
    auto sock = rt->runtime_bind_udp(std::move(fd));
    CO_ASSERT(sock.ok());
    EXPECT_EQ(*(*sock)->local_addr(), own);
    // On 0.0.0.0 now: another loopback address of the same port reaches it.
    SocketFd peer = bound_udp(addr("127.0.0.1:0"));
    send_raw(peer, SocketAddress{*IpAddress::parse("127.0.0.2"), own.port}, "to the wildcard");
    EXPECT_EQ(co_await receive_text(**sock), "to the wildcard");

    // Already on the wildcard address: left as it is, with no address of its own.
    SocketFd any = bound_udp(addr("0.0.0.0:0"));
    const SocketAddress any_at = local_of(any);
    auto kept = rt->runtime_bind_udp(std::move(any));
    CO_ASSERT(kept.ok());
    EXPECT_EQ(*(*kept)->local_addr(), any_at);
  });
}

TEST(IcmpProofTest, APortTakenOnTheWildcardAddressBindsItsOwnAgain) {
  testing::TestServices services;
  FieldLog logs;
  SocketAddress own;
  on_runtime([&]() -> runtime::Future<void> {
    auto rt = icmp_proof_runtime(SocketMode{.wildcard = true});
    SocketFd fd = bound_udp(addr("127.0.0.1:0"));
    own = local_of(fd);
    // Another socket holds the port on another address: the wildcard bind must fail.
    SocketFd blocker = bound_udp(SocketAddress{*IpAddress::parse("127.0.0.2"), own.port});
    auto sock = rt->runtime_bind_udp(std::move(fd));
    CO_ASSERT(sock.ok());
    EXPECT_EQ(*(*sock)->local_addr(), own);
    SocketFd peer = bound_udp(addr("127.0.0.1:0"));
    send_raw(peer, own, "to its own address");
    EXPECT_EQ(co_await receive_text(**sock), "to its own address");
  });
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0],
            "WARN kestrovan_streamer::session: a WebRTC socket could not be bound to the wildcard "
            "address on its port (Address already in use); binding its own address again port=" +
                std::to_string(own.port));
}

// A burst of port-unreachables from a closed loopback port: one line, the sends count as done,
// and reading goes on.
TEST(IcmpProofTest, IcmpErrorsArePassedOverAndLoggedOncePerSocket) {
  testing::TestServices services;
  struct Case {
    SocketMode mode;
    bool errors_seen;
  };
  const Case cases[] = {{SocketMode{.icmp_reports = true}, true},
                        {SocketMode{.plain = true, .icmp_reports = true}, true},
                        {SocketMode{}, false}};
  for (const auto& c : cases) {
    FieldLog logs;
    uint64_t errors = 0;
    on_runtime([&]() -> runtime::Future<void> {
      auto rt = icmp_proof_runtime(c.mode);
      SocketFd fd = bound_udp(addr("127.0.0.1:0"));
      const SocketAddress own = local_of(fd);
      auto made = rt->runtime_bind_udp(std::move(fd));
      CO_ASSERT(made.ok());
      auto sock = std::dynamic_pointer_cast<IcmpProofSocket>(*made);
      CO_ASSERT(sock != nullptr);
      const SocketAddress closed{*IpAddress::parse("127.0.0.1"),
                                 rtc::testing::free_udp_port(*IpAddress::parse("127.0.0.1"))};
      const Bytes datagram(20, std::byte{1});
      // On loopback the port-unreachable is back before the next send.
      for (int i = 0; i < 20; ++i) {
        auto sent = co_await sock->send_to(datagram, closed);
        EXPECT_TRUE(sent.ok()) << sent.error().message();
      }
      SocketFd peer = bound_udp(addr("127.0.0.1:0"));
      send_raw(peer, own, "still reading");
      EXPECT_EQ(co_await receive_text(*sock), "still reading");
      errors = sock->icmp_errors();
    });
    const std::string what = socket_mode_text(c.mode);
    EXPECT_EQ(errors > 0, c.errors_seen) << what << ": " << errors;
    if (!c.errors_seen) {
      EXPECT_TRUE(logs.lines().empty()) << what;
      continue;
    }
    ASSERT_EQ(logs.lines().size(), 1u) << what;
    EXPECT_TRUE(logs.lines()[0].starts_with(
        "INFO kestrovan_streamer::session: an ICMP error on a WebRTC socket, passed over "
        "(Connection refused); later ones are not logged local=127.0.0.1:"))
        << logs.lines()[0];
  }
}

TEST(IcmpProofTest, APlainSocketIsOneDatagramACall) {
  testing::TestServices services;
  on_runtime([]() -> runtime::Future<void> {
    auto rt = icmp_proof_runtime(SocketMode{.plain = true});
    SocketFd fd = bound_udp(addr("127.0.0.1:0"));
    const SocketAddress own = local_of(fd);
    auto sock = rt->runtime_bind_udp(std::move(fd));
    CO_ASSERT(sock.ok());
    EXPECT_TRUE((*sock)->debug_text().starts_with("IcmpProofSocket { inner: PlainSocket { io: "))
        << (*sock)->debug_text();
    EXPECT_EQ((*sock)->max_gso_segments(), 1u);
    EXPECT_EQ((*sock)->gro_segments(), 1u);
    EXPECT_EQ(*(*sock)->local_addr(), own);
    SocketFd peer = bound_udp(addr("127.0.0.1:0"));
    send_raw(peer, own, "one");
    send_raw(peer, own, "two");
    std::vector<std::byte> a(100), b(100);
    std::array<runtime::MutableByteSpan, 2> buffers{a, b};
    std::array<runtime::ReceiveInfo, 2> records{};
    auto got = co_await (*sock)->poll_recv(buffers, records);
    CO_ASSERT(got.ok());
    EXPECT_EQ(*got, 1u);
    EXPECT_EQ(records[0].length, 3u);
    EXPECT_EQ(records[0].source, local_of(peer));
    EXPECT_EQ(co_await receive_text(**sock), "two");
    auto sent = co_await (*sock)->send_to(Bytes(5, std::byte{7}), local_of(peer));
    EXPECT_TRUE(sent.ok());
  });
}

// webrtc-peer-after:3000: a peer connection's socket hears for 3 s, then only the bridges.
TEST(IcmpProofTest, ADeafSocketStillHearsTheBridges) {
  testing::TestServices services{{.manual_clock = true}};
  ::setenv("KESTROVAN_TEST_UDP_UNANSWERED", "webrtc-peer-after:3000", 1);
  SocketAddress bridge_at;
  on_runtime([&]() -> runtime::Future<void> {
    auto peer_rt = icmp_proof_runtime_for_peer(SocketMode{});
    auto matrix_rt = icmp_proof_runtime(SocketMode{});
    SocketFd fd = bound_udp(addr("127.0.0.1:0"));
    const SocketAddress own = local_of(fd);
    auto sock = peer_rt->runtime_bind_udp(std::move(fd));
    CO_ASSERT(sock.ok());
    SocketFd other_fd = bound_udp(addr("127.0.0.1:0"));
    const SocketAddress other_own = local_of(other_fd);
    auto matrix_sock = matrix_rt->runtime_bind_udp(std::move(other_fd));
    CO_ASSERT(matrix_sock.ok());
    SocketFd viewer = bound_udp(addr("127.0.0.1:0"));
    SocketFd bridge = bound_udp(addr("127.0.0.1:0"));
    bridge_at = local_of(bridge);
    auto registration = register_bridge_address(bridge_at);

    send_raw(viewer, own, "before");
    EXPECT_EQ(co_await receive_text(**sock), "before");
    services.clock().advance(3s);
    send_raw(viewer, own, "dropped");
    send_raw(bridge, own, "from the bridge");
    EXPECT_EQ(co_await receive_text(**sock), "from the bridge");
    // The matrix's sockets are not a peer connection's.
    send_raw(viewer, other_own, "heard");
    EXPECT_EQ(co_await receive_text(**matrix_sock), "heard");
  });
  ::unsetenv("KESTROVAN_TEST_UDP_UNANSWERED");
  EXPECT_FALSE(is_bridge_address(bridge_at)) << "the address goes with its registration";
}

// One ready receive into a 1,500-byte buffer.
IoResult<size_t> take_ready(AsyncUdpSocket& s, runtime::ReceiveInfo& record) {
  static thread_local std::vector<std::byte> buf(1500);
  std::array<runtime::MutableByteSpan, 1> buffers{runtime::MutableByteSpan(buf)};
  std::array<runtime::ReceiveInfo, 1> records{};
  auto got = runtime::udp_recv_ready(s, buffers, records);
  record = records[0];
  return got;
}

// Both kinds of socket a session makes: what is queued comes out of the ready receive one
// datagram at a time, with its source, and then it would block instead of waiting.
TEST(IcmpProofReadyReceiveTest, TakesWhatIsQueuedAndNeverWaits) {
  testing::TestServices services;
  for (const SocketMode mode : {SocketMode{}, SocketMode{.plain = true}}) {
    SCOPED_TRACE(socket_mode_text(mode));
    on_runtime([mode]() -> runtime::Future<void> {
      auto rt = icmp_proof_runtime(mode);
      SocketFd fd = bound_udp(addr("127.0.0.1:0"));
      const SocketAddress own = local_of(fd);
      auto sock = rt->runtime_bind_udp(std::move(fd));
      CO_ASSERT(sock.ok());
      runtime::ReceiveInfo record;
      auto empty = take_ready(**sock, record);
      CO_ASSERT(!empty.ok());
      EXPECT_EQ(empty.error(), std::errc::operation_would_block);
      SocketFd peer = bound_udp(addr("127.0.0.1:0"));
      for (int i = 0; i < 5; ++i)
        send_raw(peer, own, std::string(10 + i, 'x'));
      for (size_t i = 0; i < 5; ++i) {
        auto got = take_ready(**sock, record);
        CO_ASSERT(got.ok());
        EXPECT_EQ(*got, 1u);
        EXPECT_EQ(record.length, 10 + i);
        EXPECT_EQ(record.source, local_of(peer));
      }
      auto drained = take_ready(**sock, record);
      CO_ASSERT(!drained.ok());
      EXPECT_EQ(drained.error(), std::errc::operation_would_block);
      co_return;
    });
  }
}

// The ICMP rule holds in a ready receive: a port-unreachable comes back as connection reset,
// counted, and the datagram behind it is still there.
TEST(IcmpProofReadyReceiveTest, AnIcmpErrorIsAConnectionReset) {
  testing::TestServices services;
  for (const SocketMode mode :
       {SocketMode{.icmp_reports = true}, SocketMode{.plain = true, .icmp_reports = true}}) {
    SCOPED_TRACE(socket_mode_text(mode));
    FieldLog logs;
    on_runtime([mode]() -> runtime::Future<void> {
      auto rt = icmp_proof_runtime(mode);
      SocketFd fd = bound_udp(addr("127.0.0.1:0"));
      const SocketAddress own = local_of(fd);
      auto made = rt->runtime_bind_udp(std::move(fd));
      CO_ASSERT(made.ok());
      auto sock = std::dynamic_pointer_cast<IcmpProofSocket>(*made);
      CO_ASSERT(sock != nullptr);
      const SocketAddress closed{*IpAddress::parse("127.0.0.1"),
                                 rtc::testing::free_udp_port(*IpAddress::parse("127.0.0.1"))};
      EXPECT_TRUE((co_await sock->send_to(Bytes(20, std::byte{1}), closed)).ok());
      SocketFd peer = bound_udp(addr("127.0.0.1:0"));
      send_raw(peer, own, "behind it");
      runtime::ReceiveInfo record;
      auto first = take_ready(*sock, record);
      CO_ASSERT(!first.ok());
      EXPECT_EQ(first.error(), std::errc::connection_reset);
      EXPECT_EQ(sock->icmp_errors(), 1u);
      auto next = take_ready(*sock, record);
      CO_ASSERT(next.ok());
      EXPECT_EQ(record.length, 9u);
    });
    EXPECT_EQ(logs.lines().size(), 1u);
  }
}

// A deaf socket's ready receive drops all but the bridges' datagrams and goes on to the next.
TEST(IcmpProofReadyReceiveTest, ADeafSocketDropsAllButTheBridges) {
  testing::TestServices services;
  ::setenv("KESTROVAN_TEST_UDP_UNANSWERED", "webrtc-all", 1);
  on_runtime([]() -> runtime::Future<void> {
    for (const SocketMode mode : {SocketMode{}, SocketMode{.plain = true}}) {
      auto rt = icmp_proof_runtime(mode);
      SocketFd fd = bound_udp(addr("127.0.0.1:0"));
      const SocketAddress own = local_of(fd);
      auto sock = rt->runtime_bind_udp(std::move(fd));
      CO_ASSERT(sock.ok());
      SocketFd viewer = bound_udp(addr("127.0.0.1:0"));
      SocketFd bridge = bound_udp(addr("127.0.0.1:0"));
      auto registration = register_bridge_address(local_of(bridge));
      send_raw(viewer, own, "dropped");
      send_raw(viewer, own, "dropped too");
      send_raw(bridge, own, "from the bridge");
      runtime::ReceiveInfo record;
      auto got = take_ready(**sock, record);
      CO_ASSERT(got.ok());
      EXPECT_EQ(record.length, 15u);
      EXPECT_EQ(record.source, local_of(bridge));
      send_raw(viewer, own, "dropped");
      auto none = take_ready(**sock, record);
      CO_ASSERT(!none.ok());
      EXPECT_EQ(none.error(), std::errc::operation_would_block);
    }
  });
  ::unsetenv("KESTROVAN_TEST_UDP_UNANSWERED");
}

}  // namespace
}  // namespace kestrovan::session
