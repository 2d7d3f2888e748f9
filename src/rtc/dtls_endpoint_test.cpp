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

TEST(DtlsEndpoint, CloseSendsTheSctpAbortBeforeCloseNotify) {
  Endpoints e;
  e.client->sctp()->create_data_channel({.label = "input"}).value();
  e.client->start(e.clock.steady_now());
  e.server->start(e.clock.steady_now());
  e.run(200ms);
  ASSERT_EQ(e.server->sctp()->state(), SctpTransportState::Connected);
  auto opened = e.server->sctp()->poll_event();
  ASSERT_TRUE(opened);

  e.client->close();
  std::vector<uint8_t> record_types;  // RFC 6347 4.1: type, version, epoch, sequence, length
  std::vector<Bytes> sent;
  while (auto d = e.client->poll_datagram()) {
    for (size_t at = 0; at + 13 <= d->size();) {
      record_types.push_back(static_cast<uint8_t>((*d)[at]));
      at += 13 + (size_t{static_cast<uint8_t>((*d)[at + 11])} << 8 |
                  static_cast<uint8_t>((*d)[at + 12]));
    }
    sent.push_back(std::move(*d));
  }
  // Application data (the ABORT chunk) first, then the close_notify alert.
  EXPECT_EQ(record_types, (std::vector<uint8_t>{23, 21}));
  for (const auto& d : sent)
    e.server->handle_datagram(d, e.clock.steady_now());
  EXPECT_EQ(e.server->sctp()->state(), SctpTransportState::Closed);
  EXPECT_EQ(e.server->sctp()->channel(opened->channel)->state, DataChannelState::Closed);
  EXPECT_EQ(e.server->dtls().state(), DtlsState::Closed);
}

TEST(DtlsEndpoint, SctpAddedAfterTheHandshakeStartsAtOnce) {
  Endpoints e;
  DtlsEndpointConfig c, s;
  auto client_cert = DtlsCertificate::generate(e.clock.system_now());
  auto server_cert = DtlsCertificate::generate(e.clock.system_now());
  c.dtls = {.role = DtlsRole::Client, .certificate = client_cert};
  s.dtls = {.role = DtlsRole::Server, .certificate = server_cert};
  c.remote_fingerprints = {server_cert->fingerprint()};
  s.remote_fingerprints = {client_cert->fingerprint()};
  e.client = std::make_unique<DtlsEndpoint>(c);
  e.server = std::make_unique<DtlsEndpoint>(s);
  e.client->start(e.clock.steady_now());
  e.server->start(e.clock.steady_now());
  e.run(200ms);
  ASSERT_EQ(e.client->dtls().state(), DtlsState::Connected);
  ASSERT_EQ(e.client->sctp(), nullptr);
  e.server->enable_sctp({}, e.clock.steady_now());
  e.client->enable_sctp({}, e.clock.steady_now());
  auto ch = e.client->sctp()->create_data_channel({.label = "later"}).value();
  e.run(200ms);
  EXPECT_EQ(e.client->sctp()->channel(ch)->state, DataChannelState::Open);
  auto opened = e.server->sctp()->poll_event();
  ASSERT_TRUE(opened);
  EXPECT_EQ(e.server->sctp()->channel(opened->channel)->label, "later");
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
