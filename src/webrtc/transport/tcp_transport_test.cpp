// The ICE-TCP transport over loopback streams: its candidates, which remote candidates it
// connects to, RFC 4571 framing across reads, the choice of stream for a send, and the end of a
// stream.
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "ice/candidate.h"
#include "runtime/testing/fake_runtime.h"
#include "webrtc/transport/tcp_transport.h"
#include "runtime/testing/test_support.h"

namespace kestrovan::webrtc {

using namespace kestrovan::runtime;
namespace {

using namespace std::chrono_literals;

SocketAddress addr(std::string_view text) {
  return *SocketAddress::parse(text);
}

// A listener that never accepts, at a made-up address.
class IdleListener final : public AsyncTcpListener {
 public:
  explicit IdleListener(SocketAddress at) : at_(at) {}
  std::string debug_text() const override { return "IdleListener"; }
  Future<IoResult<std::pair<std::shared_ptr<AsyncTcpStream>, SocketAddress>>> accept() override {
    co_await never_.wait_forever();
    co_return Err{std::make_error_code(std::errc::operation_canceled)};
  }
  IoResult<SocketAddress> local_addr() const override { return at_; }

 private:
  SocketAddress at_;
  runtime::detail::WaitQueue never_;
};

std::shared_ptr<AsyncTcpListener> real_listener(AsyncRuntime& rt) {
  SocketFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_storage ss{};
  unsigned len = addr("127.0.0.1:0").to_sockaddr(ss);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
  EXPECT_EQ(::listen(fd.get(), 8), 0);
  return std::move(rt.runtime_bind_tcp(std::move(fd))).value();
}

ice::Candidate tcp_candidate(std::string address,
                             uint16_t port,
                             ice::TcpType type,
                             std::string network = "tcp") {
  ice::CandidateHostConfig c;
  c.base.network = std::move(network);
  c.base.address = std::move(address);
  c.base.port = port;
  c.base.component = 1;
  c.tcp_type = type;
  return std::move(ice::new_candidate_host(std::move(c))).value();
}

Bytes bytes_of(std::initializer_list<int> values) {
  Bytes b;
  for (int v : values)
    b.push_back(std::byte(v));
  return b;
}

TEST(TcpTransportTest, PassiveThenActiveCandidatePerListener) {
  TaskRuntime rt;
  rt.runtime_block_on([]() -> Task {
    auto at = addr("192.168.1.5:50000");
    std::map<SocketAddress, std::shared_ptr<AsyncTcpListener>, SocketAddressLess> listeners;
    listeners[at] = std::make_shared<IdleListener>(at);
    auto t = tcp_transport_new(std::move(listeners));
    auto candidates = tcp_transport_host_candidates(t);
    CO_ASSERT(candidates.size() == 2);
    std::vector<std::pair<ice::TcpType, uint16_t>> seen;
    for (const auto& c : candidates) {
      EXPECT_EQ(c.sdp_mid, "");
      EXPECT_EQ(c.sdp_mline_index, 0);
      EXPECT_EQ(c.url, std::nullopt);
      auto parsed = ice::unmarshal_candidate(c.candidate.substr(std::string("candidate:").size()));
      CO_ASSERT(parsed.ok());
      EXPECT_EQ(parsed->network_type, ice::NetworkType::Tcp4);
      EXPECT_EQ(parsed->address, "192.168.1.5");
      seen.emplace_back(parsed->tcp_type, parsed->port);
    }
    EXPECT_EQ(seen, (std::vector<std::pair<ice::TcpType, uint16_t>>{{ice::TcpType::Passive, 50000},
                                                                    {ice::TcpType::Active, 9}}));
    EXPECT_TRUE(tcp_transport_host_candidates(TcpTransport{}).empty());
  }());
}

TEST(TcpTransportTest, ConnectsOnlyToPassiveTcpCandidatesWithAnAddress) {
  platform::ManualClock clock;
  auto rt = std::make_shared<testing::TableRuntime>(clock);
  rt->runtime_block_on([](std::shared_ptr<testing::TableRuntime> rt) -> Task {
    auto listener = real_listener(*rt);
    auto at = *listener->local_addr();
    auto [tx, rx] = channel<IncomingTcpStream>(4);
    auto sink = tcp_command_sink(tx);
    for (const auto& c : {tcp_candidate("127.0.0.1", at.port, ice::TcpType::Active),
                          tcp_candidate("127.0.0.1", at.port, ice::TcpType::Unspecified, "udp"),
                          tcp_candidate("peer.local", at.port, ice::TcpType::Passive)})
      tcp_transport_connect_passive_candidate(c, rt, sink);
    EXPECT_EQ(rt->connects, 0);
    tcp_transport_connect_passive_candidate(
        tcp_candidate("127.0.0.1", at.port, ice::TcpType::Passive), rt, sink);
    auto incoming = co_await rx.recv();
    CO_ASSERT(incoming.has_value());
    EXPECT_EQ(rt->connects, 1);
    EXPECT_EQ(incoming->four_tuple.peer_addr, at);
    EXPECT_EQ(incoming->four_tuple.local_addr, *incoming->stream->local_addr());
  }(rt));
}

TEST(TcpTransportTest, FramesAcrossReadsSendRoutingAndEndOfStream) {
  testing::LogCapture logs{std::string(kTcpTransportLog)};
  TaskRuntime rt;
  rt.runtime_block_on([](TaskRuntime& rt, testing::LogCapture& logs) -> Task {
    auto listener = real_listener(rt);
    auto at = *listener->local_addr();
    std::map<SocketAddress, std::shared_ptr<AsyncTcpListener>, SocketAddressLess> listeners;
    listeners[at] = listener;
    auto t = tcp_transport_new(std::move(listeners));
    auto client = co_await rt.runtime_connect_tcp(at);
    CO_ASSERT(client.ok());
    auto accepted = co_await t.accepts.next();
    auto key = tcp_transport_handle_accept(t, std::move(accepted));
    CO_ASSERT(key.has_value());
    EXPECT_EQ(key->local_addr, at);
    EXPECT_EQ(key->peer_addr, *(*client)->local_addr());

    auto read_datagrams = [&](Bytes wire) -> Future<std::vector<std::string>> {
      EXPECT_TRUE((co_await (*client)->write_all(wire)).ok());
      auto read = co_await t.reads.next();
      std::vector<std::string> out;
      for (const auto& d : tcp_transport_handle_read(t, std::move(read), rt.runtime_now())) {
        EXPECT_EQ(d.protocol, TransportProtocol::Tcp);
        EXPECT_EQ(d.local_addr, key->local_addr);
        EXPECT_EQ(d.peer_addr, key->peer_addr);
        out.emplace_back(as_text(d.payload));
      }
      co_return out;
    };
    // Two frames in one read, in order; a frame split over two reads comes with the second.
    // (The wire bytes are locals: GCC 12 cannot keep an initializer list across a co_await.)
    Bytes two_frames = bytes_of({0, 3, 'a', 'b', 'c', 0, 5, 'd', 'e', 'f', 'g', 'h'});
    Bytes first_part = bytes_of({0, 4, 'w', 'x'});
    Bytes second_part = bytes_of({'y', 'z'});
    auto both = co_await read_datagrams(two_frames);
    EXPECT_EQ(both, (std::vector<std::string>{"abc", "defgh"}));
    auto first_half = co_await read_datagrams(first_part);
    EXPECT_TRUE(first_half.empty());
    auto second_half = co_await read_datagrams(second_part);
    EXPECT_EQ(second_half, std::vector<std::string>{"wxyz"});

    // A datagram whose local address matches no stream goes on the stream to its peer.
    Bytes ok = bytes_of({'o', 'k', '!'});
    Bytes ok_frame = bytes_of({0, 3, 'o', 'k', '!'});
    TaggedDatagram out{rt.runtime_now(),       addr("10.0.0.1:1"), key->peer_addr,
                       TransportProtocol::Tcp, std::nullopt,       ok};
    auto sent = co_await tcp_transport_send(t, out);
    CO_ASSERT(sent.ok());
    EXPECT_EQ(*sent, 3u);
    Bytes got(16);
    size_t n = 0;
    while (n < 5) {
      auto r = co_await (*client)->read(std::span(got).subspan(n));
      CO_ASSERT(r.ok() && *r > 0);
      n += *r;
    }
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 5), ok_frame);

    // No stream to that peer: dropped, reported as 0 bytes.
    out.peer_addr = addr("127.0.0.1:9");
    auto none = co_await tcp_transport_send(t, out);
    CO_ASSERT(none.ok());
    EXPECT_EQ(*none, 0u);
    EXPECT_TRUE(
        logs.contains("TRACE No TCP stream found for FourTuple { local_addr: 10.0.0.1:1, "
                      "peer_addr: 127.0.0.1:9 }"));

    // The peer closes: the stream goes, and later sends find none.
    client->reset();
    auto eof = co_await t.reads.next();
    EXPECT_TRUE(tcp_transport_handle_read(t, std::move(eof), rt.runtime_now()).empty());
    EXPECT_TRUE(logs.contains("TRACE TCP connection EOF for " + key->debug_text()));
    EXPECT_TRUE(t.streams.empty());
    out.local_addr = key->local_addr;
    out.peer_addr = key->peer_addr;
    auto after = co_await tcp_transport_send(t, out);
    CO_ASSERT(after.ok());
    EXPECT_EQ(*after, 0u);
  }(rt, logs));
}

}  // namespace
}  // namespace kestrovan::webrtc
