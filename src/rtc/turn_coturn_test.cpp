// The STUN and TURN clients against a real server: Debian's coturn, started on loopback with a
// throw-away configuration. Skipped when turnserver is not installed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "rtc/testing/coturn_harness.h"
#include "rtc/stun_attributes.h"
#include "rtc/stun_transaction.h"
#include "rtc/turn_client.h"

extern char** environ;

namespace kestrovan::rtc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::Coturn;
using testing::kTurnServer;

class CoturnClientSocket {
 public:
  explicit CoturnClientSocket(const IpAddress& ip) {
    fd_ = ::socket(ip.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM, 0);
    sockaddr_storage ss;
    unsigned len = SocketAddress{ip, 0}.to_sockaddr(ss);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    socklen_t sl = sizeof ss;
    if (ok_ && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &sl) == 0)
      local_ = *SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
  }
  ~CoturnClientSocket() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  bool ok() const { return ok_; }
  const SocketAddress& local() const { return local_; }
  void send(const SocketAddress& to, ByteSpan data) {
    sockaddr_storage ss;
    unsigned len = to.to_sockaddr(ss);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  }
  // Waits up to `wait` for one datagram.
  std::optional<std::pair<SocketAddress, Bytes>> receive(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0)
      return std::nullopt;
    Bytes buf(65536);
    sockaddr_storage ss;
    socklen_t sl = sizeof ss;
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &sl);
    if (n < 0)
      return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return std::make_pair(*SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss)), buf);
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  SocketAddress local_;
};

// Drives a TURN client on a real socket until `done` or the wall-clock limit.
void pump(TurnClient& client,
          CoturnClientSocket& sock,
          const std::function<bool()>& done,
          std::chrono::milliseconds limit,
          const std::function<void(const Bytes&)>& on_send = {}) {
  auto end = Clock::now() + limit;
  while (!done() && Clock::now() < end) {
    while (auto tx = client.poll_transmit()) {
      if (on_send)
        on_send(tx->payload);
      sock.send(tx->peer, tx->payload);
    }
    auto wait = 20ms;
    if (auto t = client.next_timeout()) {
      auto until = std::chrono::duration_cast<std::chrono::milliseconds>(*t - Clock::now());
      wait = std::clamp(until, 0ms, 20ms);
    }
    if (auto in = sock.receive(wait))
      (void)client.handle_read(in->second, in->first, Clock::now());
    if (auto t = client.next_timeout(); t && *t <= Clock::now())
      (void)client.handle_timeout(Clock::now());
  }
}

class CoturnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kTurnServer, X_OK) != 0)
      GTEST_SKIP() << "coturn is not installed";
    server_ = std::make_unique<Coturn>();
    ASSERT_TRUE(server_->started());
  }

  // A Binding transaction; retried while the server starts.
  std::optional<SocketAddress> binding(CoturnClientSocket& sock, const SocketAddress& server) {
    StunClient client({100ms, 7}, sock.local(), server, Clock::now());
    auto id = *TransactionId::random(*openssl_crypto_provider());
    EXPECT_TRUE(
        client.send(StunMessage(kMethodBinding, StunClass::Request, id), Clock::now()).ok());
    auto end = Clock::now() + 5s;
    while (Clock::now() < end) {
      while (auto tx = client.poll_transmit())
        sock.send(tx->peer, tx->payload);
      if (auto in = sock.receive(20ms))
        (void)client.handle_read(in->second, in->first, Clock::now());
      client.handle_timeout(Clock::now());
      if (auto e = client.poll_event()) {
        if (!e->answer)
          return std::nullopt;
        auto mapped = read_xor_address(*e->answer, kAttrXorMappedAddress);
        if (!mapped)
          return std::nullopt;
        return *mapped;
      }
    }
    return std::nullopt;
  }

  std::unique_ptr<TurnClient> client(CoturnClientSocket& sock,
                                     const SocketAddress& server,
                                     std::string password,
                                     std::optional<std::chrono::nanoseconds> refresh = {}) {
    TurnClientConfig c;
    c.server = server;
    c.local = sock.local();
    c.username = "alice";
    c.password = std::move(password);
    c.refresh_interval = refresh;
    c.crypto = openssl_crypto_provider();
    return std::move(TurnClient::create(std::move(c))).value();
  }

  std::vector<TurnEvent> events(TurnClient& c) {
    std::vector<TurnEvent> out;
    while (auto e = c.poll_event())
      out.push_back(std::move(*e));
    return out;
  }

  std::unique_ptr<Coturn> server_;
};

TEST_F(CoturnTest, BindingAllocateAndDataBothWaysThroughTheRelay) {
  for (std::string_view ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(std::string(ip));
    CoturnClientSocket sock(*IpAddress::parse(ip));
    if (!sock.ok() && ip == "::1")
      continue;  // no IPv6 loopback here
    ASSERT_TRUE(sock.ok());
    auto server = server_->address(ip);
    auto mapped = binding(sock, server);
    ASSERT_TRUE(mapped) << "no Binding answer from coturn";
    EXPECT_EQ(*mapped, sock.local()) << "the server sees the socket's own address";

    auto turn = client(sock, server, "secret-pass");
    auto alloc_id = *turn->allocate(Clock::now());
    std::vector<TurnEvent> got;
    pump(
        *turn, sock, [&] { return !(got = events(*turn)).empty(); }, 3000ms);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].kind, TurnEventKind::AllocationSucceeded) << got[0].error;
    EXPECT_EQ(got[0].id, alloc_id);
    SocketAddress relayed = got[0].address;
    EXPECT_EQ(relayed.ip, *IpAddress::parse(ip));

    CoturnClientSocket peer(*IpAddress::parse(ip));
    Bytes hello = to_bytes("hello through the relay");
    EXPECT_EQ(turn->send_to(relayed, peer.local(), hello, Clock::now()).error().kind,
              TurnErrorKind::NoPermission);
    auto perm = turn->create_permission(relayed, peer.local(), Clock::now());
    ASSERT_TRUE(perm.ok() && perm->has_value());
    pump(
        *turn, sock, [&] { return !(got = events(*turn)).empty(); }, 3000ms);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, TurnEventKind::PermissionGranted) << got[0].error;

    ASSERT_TRUE(turn->send_to(relayed, peer.local(), hello, Clock::now()).ok());
    pump(
        *turn, sock, [] { return true; }, 0ms);
    while (auto tx = turn->poll_transmit())
      sock.send(tx->peer, tx->payload);
    auto at_peer = peer.receive(2000ms);
    ASSERT_TRUE(at_peer);
    EXPECT_EQ(at_peer->first, relayed);
    EXPECT_EQ(at_peer->second, hello);

    Bytes answer = to_bytes("and back");
    peer.send(relayed, answer);
    pump(
        *turn, sock, [&] { return !(got = events(*turn)).empty(); }, 2000ms);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, TurnEventKind::Data);
    EXPECT_EQ(got[0].address, peer.local());
    EXPECT_EQ(got[0].data, answer);

    // The same over a bound channel.
    ASSERT_TRUE(turn->bind_channel(relayed, peer.local(), Clock::now())->has_value());
    pump(
        *turn, sock, [&] { return !(got = events(*turn)).empty(); }, 3000ms);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, TurnEventKind::ChannelBound);
    ASSERT_TRUE(turn->send_to(relayed, peer.local(), hello, Clock::now()).ok());
    auto frame = turn->poll_transmit();
    ASSERT_TRUE(frame);
    EXPECT_EQ(static_cast<uint8_t>(frame->payload[0]) & 0xC0, 0x40) << "ChannelData";
    sock.send(frame->peer, frame->payload);
    at_peer = peer.receive(2000ms);
    ASSERT_TRUE(at_peer);
    EXPECT_EQ(at_peer->second, hello);
    peer.send(relayed, answer);
    pump(
        *turn, sock, [&] { return !(got = events(*turn)).empty(); }, 2000ms);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, answer);
  }
}

TEST_F(CoturnTest, AWrongPasswordFailsTheAllocationCleanly) {
  CoturnClientSocket sock(*IpAddress::parse("127.0.0.1"));
  auto server = server_->address("127.0.0.1");
  ASSERT_TRUE(binding(sock, server));
  auto turn = client(sock, server, "not-the-password");
  auto id = *turn->allocate(Clock::now());
  std::vector<TurnEvent> got;
  pump(
      *turn, sock, [&] { return !(got = events(*turn)).empty(); }, 3000ms);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, TurnEventKind::AllocationFailed);
  EXPECT_EQ(got[0].id, id);
  EXPECT_NE(got[0].error.find("401"), std::string::npos) << got[0].error;
  EXPECT_FALSE(turn->relayed_address());
  EXPECT_FALSE(turn->next_timeout()) << "nothing left to retransmit";
}

// The one real-time refresh test: a refresh interval of 1 s makes the client refresh well
// before coturn's lifetime runs out, and coturn accepts the refresh.
TEST_F(CoturnTest, RefreshesBeforeTheLifetimeRunsOut) {
  CoturnClientSocket sock(*IpAddress::parse("127.0.0.1"));
  auto server = server_->address("127.0.0.1");
  ASSERT_TRUE(binding(sock, server));
  auto turn = client(sock, server, "secret-pass", 1s);
  (void)turn->allocate(Clock::now());
  std::vector<TurnEvent> got;
  pump(
      *turn, sock, [&] { return !(got = events(*turn)).empty(); }, 3000ms);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].kind, TurnEventKind::AllocationSucceeded);
  int refreshes = 0;
  pump(
      *turn, sock, [&] { return refreshes >= 1 && turn->next_timeout() > Clock::now() + 500ms; },
      3000ms,
      [&](const Bytes& b) {
        auto m = StunMessage::decode(b);
        if (m && m->method() == kMethodRefresh)
          ++refreshes;
      });
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(turn->relayed_address(), got[0].address) << "the allocation stays after the refresh";
}

}  // namespace
}  // namespace kestrovan::rtc
