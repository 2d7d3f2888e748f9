#include "rtc/dtls_endpoint.h"

#include <gtest/gtest.h>

namespace kestrovan::rtc {
namespace {

using namespace std::chrono_literals;

struct Endpoints {
  Endpoints() {
    auto client_cert = DtlsCertificate::generate(clock.system_now());
    auto server_cert = DtlsCertificate::generate(clock.system_now());
    DtlsEndpointConfig c, s;
    c.dtls = {.role = DtlsRole::Client, .certificate = client_cert};
    s.dtls = {.role = DtlsRole::Server, .certificate = server_cert};
    c.remote_fingerprints = {server_cert->fingerprint()};
    s.remote_fingerprints = {client_cert->fingerprint()};
    c.sctp = s.sctp = SctpTransportConfig{};
    client = std::make_unique<DtlsEndpoint>(c);
    server = std::make_unique<DtlsEndpoint>(s);
  }
  // One round: each side's datagrams reach the other; returns whether anything moved.
  bool step() {
    bool moved = false;
    while (auto d = client->poll_datagram()) {
      moved = true;
      server->handle_datagram(*d, clock.steady_now());
    }
    while (auto d = server->poll_datagram()) {
      moved = true;
      client->handle_datagram(*d, clock.steady_now());
    }
    return moved;
  }
  void run(std::chrono::milliseconds d) {
    for (auto end = clock.steady_now() + d; clock.steady_now() < end;) {
      while (step()) {
      }
      clock.advance(10ms);
      client->handle_timeout(clock.steady_now());
      server->handle_timeout(clock.steady_now());
    }
  }

  platform::ManualClock clock;
  std::unique_ptr<DtlsEndpoint> client, server;
};

TEST(DtlsEndpoint, SrtpAndDataChannelFollowTheHandshake) {
  Endpoints e;
  auto ch = e.client->sctp()->create_data_channel({.label = "input"}).value();
  EXPECT_EQ(e.client->srtp(), nullptr);
  e.client->start(e.clock.steady_now());
  e.server->start(e.clock.steady_now());
  e.run(200ms);
  ASSERT_NE(e.client->srtp(), nullptr);
  ASSERT_NE(e.server->srtp(), nullptr);
  EXPECT_EQ(e.client->sctp()->channel(ch)->state, DataChannelState::Open);
  EXPECT_EQ(e.client->sctp()->channel(ch)->stream, 0);  // the DTLS client takes even streams
  auto opened = e.server->sctp()->poll_event();
  ASSERT_TRUE(opened);
  EXPECT_EQ(e.server->sctp()->channel(opened->channel)->label, "input");
}

TEST(DtlsEndpoint, DroppedAtAnyPointFreesEverything) {
  // Run under AddressSanitizer: ending both sides after each round of the handshake and of the
  // SCTP set-up must leak nothing.
  for (int rounds = 0; rounds < 8; ++rounds) {
    Endpoints e;
    e.client->sctp()->create_data_channel({.label = "input"}).value();
    e.client->start(e.clock.steady_now());
    e.server->start(e.clock.steady_now());
    for (int i = 0; i < rounds; ++i)
      e.step();
    e.client.reset();
    e.server.reset();
  }
}

}  // namespace
}  // namespace kestrovan::rtc
