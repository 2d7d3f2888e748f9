// Two of our endpoints over real loopback UDP sockets: DTLS handshake, SRTP both ways, and a data
// channel that carries 10,000 ordered text messages; a wrong fingerprint is refused.
#include "rtc/dtls_endpoint.h"
#include "rtc/testing/stun_test_util.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

namespace kestrovan::rtc {
namespace {

using namespace std::chrono_literals;

// A loopback socket with room for a burst of datagrams.
struct Socket : testing::LoopbackUdpSocket {
  Socket() {
    int big = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
};

// One side: an endpoint, its socket, and the RTP packets it could unprotect.
struct Side {
  Side(DtlsRole role, std::shared_ptr<const DtlsCertificate> cert) {
    config.dtls.role = role;
    config.dtls.certificate = std::move(cert);
    config.sctp = SctpTransportConfig{.remote_max_message_size = 262144};
  }
  void make(const DtlsFingerprint& remote) {
    config.remote_fingerprints = {remote};
    endpoint = std::make_unique<DtlsEndpoint>(config);
  }

  void flush() {
    while (auto d = endpoint->poll_datagram())
      send(socket.fd, d->data(), d->size(), 0);
  }
  void receive(platform::SteadyTime now) {
    Bytes buf(2048);
    while (true) {
      ssize_t n = recv(socket.fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0)
        return;
      Bytes d(buf.begin(), buf.begin() + n);
      if (looks_like_dtls(d)) {
        endpoint->handle_datagram(d, now);
      } else if (endpoint->srtp() && endpoint->srtp()->unprotect_rtp(d).ok()) {
        rtp.push_back(std::move(d));
      } else {
        ++bad_rtp;
      }
    }
  }

  DtlsEndpointConfig config;
  Socket socket;
  std::unique_ptr<DtlsEndpoint> endpoint;
  std::vector<Bytes> rtp;
  int bad_rtp = 0;
};

struct Loopback {
  explicit Loopback(bool wrong_fingerprint = false)
      : client(DtlsRole::Client, DtlsCertificate::generate(clock.system_now())),
        server(DtlsRole::Server, DtlsCertificate::generate(clock.system_now())) {
    client.socket.connect_to(server.socket.port);
    server.socket.connect_to(client.socket.port);
    auto stranger = DtlsCertificate::generate(clock.system_now());
    client.make(server.config.dtls.certificate->fingerprint());
    server.make((wrong_fingerprint ? stranger : client.config.dtls.certificate)->fingerprint());
  }

  // Runs both sides on the real clock until `done` or a generous limit.
  bool run_until(const std::function<bool()>& done, std::chrono::seconds limit = 10s) {
    auto until = clock.steady_now() + limit;
    while (!done()) {
      auto now = clock.steady_now();
      if (now > until)
        return false;
      for (Side* s : {&client, &server}) {
        s->endpoint->handle_timeout(now);
        s->flush();
      }
      pollfd fds[2] = {{client.socket.fd, POLLIN, 0}, {server.socket.fd, POLLIN, 0}};
      poll(fds, 2, 2);
      now = clock.steady_now();
      for (Side* s : {&client, &server}) {
        s->receive(now);
        s->flush();
      }
    }
    return true;
  }

  platform::RealClock clock;
  Side client, server;
};

Bytes rtp_packet(uint32_t ssrc, uint16_t seq) {
  Bytes p;
  ByteWriter w(p);
  w.u8(0x80);
  w.u8(96);
  w.u16(seq);
  w.u32(seq * 3000u);
  w.u32(ssrc);
  w.text("frame data");
  return p;
}

TEST(DtlsEndpointLoopback, SrtpBothWaysAndTenThousandOrderedMessages) {
  Loopback l;
  auto* client_sctp = l.client.endpoint->sctp();
  auto channel = client_sctp->create_data_channel({.label = "input"}).value();
  l.client.endpoint->start(l.clock.steady_now());
  l.server.endpoint->start(l.clock.steady_now());

  std::optional<DataChannelId> remote;
  ASSERT_TRUE(l.run_until([&] {
    while (auto e = l.server.endpoint->sctp()->poll_event())
      if (e->kind == DataChannelEventKind::Open)
        remote = e->channel;
    return remote.has_value();
  })) << l.client.endpoint->dtls().failure_reason();
  EXPECT_EQ(l.server.endpoint->sctp()->channel(*remote)->label, "input");

  // SRTP both ways.
  constexpr int kPackets = 50;
  for (auto [from, ssrc] : {std::pair{&l.client, 0x1111u}, std::pair{&l.server, 0x2222u}}) {
    for (int i = 0; i < kPackets; ++i) {
      Bytes p = rtp_packet(ssrc, static_cast<uint16_t>(i));
      ASSERT_TRUE(from->endpoint->srtp()->protect_rtp(p).ok());
      send(from->socket.fd, p.data(), p.size(), 0);
    }
  }
  ASSERT_TRUE(l.run_until(
      [&] { return l.client.rtp.size() == kPackets && l.server.rtp.size() == kPackets; }));
  EXPECT_EQ(l.server.rtp[7], rtp_packet(0x1111, 7));
  EXPECT_EQ(l.client.rtp[7], rtp_packet(0x2222, 7));
  EXPECT_EQ(l.client.bad_rtp + l.server.bad_rtp, 0);

  // 10,000 ordered text messages, sent as fast as the channel takes them.
  constexpr int kMessages = 10'000;
  int next = 0;
  for (; next < kMessages; ++next)
    ASSERT_TRUE(client_sctp->send(channel, to_bytes("message " + std::to_string(next)), true).ok());
  std::vector<std::string> received;
  bool in_order = true;
  ASSERT_TRUE(l.run_until(
      [&] {
        while (auto m = l.server.endpoint->sctp()->poll_message()) {
          EXPECT_EQ(m->channel, *remote);
          EXPECT_TRUE(m->message.is_string);
          std::string text(as_text(m->message.data));
          if (text != "message " + std::to_string(received.size()))
            in_order = false;
          received.push_back(std::move(text));
        }
        return received.size() >= kMessages;
      },
      30s))
      << "received " << received.size();
  EXPECT_EQ(received.size(), static_cast<size_t>(kMessages));
  EXPECT_TRUE(in_order);
  EXPECT_EQ(client_sctp->channel(channel)->buffered_amount, 0u);

  // Closing DTLS ends the data channels on both sides.
  l.client.endpoint->close();
  l.client.flush();
  ASSERT_TRUE(l.run_until([&] { return l.server.endpoint->dtls().state() == DtlsState::Closed; }));
  EXPECT_EQ(l.server.endpoint->sctp()->state(), SctpTransportState::Closed);
  EXPECT_EQ(l.server.endpoint->sctp()->channel(*remote)->state, DataChannelState::Closed);
}

TEST(DtlsEndpointLoopback, WrongFingerprintIsRefused) {
  Loopback l(/*wrong_fingerprint=*/true);
  l.client.endpoint->start(l.clock.steady_now());
  l.server.endpoint->start(l.clock.steady_now());
  ASSERT_TRUE(l.run_until([&] {
    return l.server.endpoint->dtls().state() == DtlsState::Failed &&
           l.client.endpoint->dtls().state() == DtlsState::Failed;
  }));
  EXPECT_EQ(l.server.endpoint->srtp(), nullptr);
  EXPECT_EQ(l.server.endpoint->sctp()->state(), SctpTransportState::Closed);
  EXPECT_FALSE(l.client.endpoint->dtls().srtp_keying_material());
}

}  // namespace
}  // namespace kestrovan::rtc
