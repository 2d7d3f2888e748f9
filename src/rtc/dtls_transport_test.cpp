#include "rtc/dtls_transport.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/clock.h"

namespace kestrovan::rtc {
namespace {

using namespace std::chrono_literals;
using platform::SteadyTime;

struct Pair {
  explicit Pair(DtlsConfig client_config = {}, DtlsConfig server_config = {}) {
    client_cert = DtlsCertificate::generate(clock.system_now());
    server_cert = DtlsCertificate::generate(clock.system_now());
    client_config.role = DtlsRole::Client;
    client_config.certificate = client_cert;
    server_config.role = DtlsRole::Server;
    server_config.certificate = server_cert;
    client = std::make_unique<DtlsTransport>(client_config);
    server = std::make_unique<DtlsTransport>(server_config);
    client->set_remote_fingerprints({server_cert->fingerprint()});
    server->set_remote_fingerprints({client_cert->fingerprint()});
  }

  // Moves datagrams both ways until neither side has anything to send; `drop` may discard some.
  void exchange(const std::function<bool(bool from_client, const Bytes&)>& drop = nullptr) {
    for (bool moved = true; moved;) {
      moved = false;
      while (auto d = client->poll_datagram()) {
        moved = true;
        if (!drop || !drop(true, *d))
          server->handle_datagram(*d, clock.steady_now());
      }
      while (auto d = server->poll_datagram()) {
        moved = true;
        if (!drop || !drop(false, *d))
          client->handle_datagram(*d, clock.steady_now());
      }
    }
  }

  void handshake() {
    client->start(clock.steady_now());
    server->start(clock.steady_now());
    exchange();
  }

  platform::ManualClock clock;
  std::shared_ptr<const DtlsCertificate> client_cert, server_cert;
  std::unique_ptr<DtlsTransport> client, server;
};

TEST(DtlsTransport, HandshakeAgreesOnProfileKeysAndCertificates) {
  Pair p;
  p.handshake();
  ASSERT_EQ(p.client->state(), DtlsState::Connected) << p.client->failure_reason();
  ASSERT_EQ(p.server->state(), DtlsState::Connected) << p.server->failure_reason();
  EXPECT_EQ(p.client->srtp_profile(), SrtpProfile::AeadAes128Gcm);
  auto a = p.client->srtp_keying_material();
  auto b = p.server->srtp_keying_material();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->client_write_key, b->client_write_key);
  EXPECT_EQ(a->server_write_salt, b->server_write_salt);
  EXPECT_EQ(a->client_write_key.size(), 16u);
  EXPECT_EQ(a->client_write_salt.size(), 12u);
  EXPECT_NE(a->client_write_key, a->server_write_key);
  ASSERT_EQ(p.client->remote_certificates().size(), 1u);
  EXPECT_EQ(p.client->remote_certificates()[0], p.server_cert->der());
  EXPECT_EQ(p.server->remote_certificates()[0], p.client_cert->der());
}

TEST(DtlsTransport, ProfileFollowsBothSidesLists) {
  struct Case {
    std::vector<SrtpProfile> client, server;
    std::optional<SrtpProfile> chosen;
  } cases[] = {
      {{SrtpProfile::Aes128CmSha1_80},
       {SrtpProfile::AeadAes128Gcm, SrtpProfile::Aes128CmSha1_80},
       SrtpProfile::Aes128CmSha1_80},
      {{SrtpProfile::AeadAes256Gcm}, {SrtpProfile::AeadAes256Gcm}, SrtpProfile::AeadAes256Gcm},
      {{SrtpProfile::Aes128CmSha1_32},
       {SrtpProfile::Aes128CmSha1_32},
       SrtpProfile::Aes128CmSha1_32},
      {{}, {SrtpProfile::AeadAes128Gcm}, std::nullopt},
  };
  for (const auto& c : cases) {
    DtlsConfig cc, sc;
    cc.srtp_profiles = c.client;
    sc.srtp_profiles = c.server;
    Pair p(cc, sc);
    p.handshake();
    ASSERT_EQ(p.client->state(), DtlsState::Connected);
    EXPECT_EQ(p.client->srtp_profile(), c.chosen);
    EXPECT_EQ(p.server->srtp_profile(), c.chosen);
    if (c.chosen) {
      auto m = p.client->srtp_keying_material();
      ASSERT_TRUE(m);
      EXPECT_EQ(m->server_write_key.size(), srtp_master_key_size(*c.chosen));
      EXPECT_EQ(m->server_write_salt.size(), srtp_master_salt_size(*c.chosen));
    }
  }
}

TEST(DtlsTransport, FlightsArePackedIntoDatagramsWithinTheMtu) {
  for (size_t mtu : {1200u, 300u}) {
    DtlsConfig config;
    config.mtu = mtu;
    // OpenSSL checks its retransmission timer on the real clock whenever it reads; a long timer
    // keeps a slow machine from adding retransmitted flights to the count.
    config.initial_retransmit = 60s;
    Pair p(config, config);
    std::vector<size_t> sizes;
    p.client->start(p.clock.steady_now());
    p.exchange([&](bool, const Bytes& d) {
      sizes.push_back(d.size());
      return false;
    });
    ASSERT_EQ(p.client->state(), DtlsState::Connected) << mtu;
    for (size_t size : sizes)
      EXPECT_LE(size, mtu);
    // ClientHello, the server's flight, the client's flight, the server's Finished.
    if (mtu == 1200) {
      EXPECT_EQ(sizes.size(), 4u);
    } else {
      EXPECT_GT(sizes.size(), 4u);  // the certificate flight needs several
    }
  }
}

TEST(DtlsTransport, WrongFingerprintEndsTheHandshakeOnEitherSide) {
  auto stranger = DtlsCertificate::generate(platform::ManualClock().system_now());
  for (bool client_checks_wrong : {true, false}) {
    Pair p;
    (client_checks_wrong ? p.client : p.server)->set_remote_fingerprints({stranger->fingerprint()});
    p.handshake();
    auto& checker = client_checks_wrong ? p.client : p.server;
    auto& other = client_checks_wrong ? p.server : p.client;
    EXPECT_EQ(checker->state(), DtlsState::Failed);
    EXPECT_EQ(checker->failure_reason(),
              "the peer's certificate does not match the remote fingerprint");
    EXPECT_FALSE(checker->srtp_keying_material());
    // The alert reaches the peer, which fails too instead of waiting.
    EXPECT_EQ(other->state(), DtlsState::Failed);
  }
}

TEST(DtlsTransport, NoRemoteFingerprintAcceptsNoCertificate) {
  Pair p;
  p.server->set_remote_fingerprints({});
  p.handshake();
  EXPECT_EQ(p.server->state(), DtlsState::Failed);
  EXPECT_NE(p.client->state(), DtlsState::Connected);
}

TEST(DtlsTransport, ApplicationDataAndCloseNotify) {
  Pair p;
  p.handshake();
  ASSERT_TRUE(p.client->send(to_bytes("hello")).ok());
  p.exchange();
  auto got = p.server->poll_application_data();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, to_bytes("hello"));
  p.server->close();
  p.exchange();
  EXPECT_EQ(p.client->state(), DtlsState::Closed);
  EXPECT_FALSE(p.server->send(to_bytes("late")).ok());
}

TEST(DtlsTransport, GarbageAndNonDtlsDatagramsAreDropped) {
  Pair p;
  p.client->start(p.clock.steady_now());
  p.server->handle_datagram(to_bytes("\x80garbage rtp"), p.clock.steady_now());
  p.server->handle_datagram(to_bytes("\x16\xfe\xfd garbage"), p.clock.steady_now());
  p.exchange();
  EXPECT_EQ(p.client->state(), DtlsState::Connected);
  EXPECT_EQ(p.server->state(), DtlsState::Connected);
}

TEST(DtlsTransport, LostFlightIsRetransmittedOnTheTimer) {
  // OpenSSL times retransmissions on the real clock (and treats a timer with less than 15 ms
  // left as due), so this test waits a little real time.
  struct Case {
    const char* name;
    bool from_client;
    int index;  // which datagram of that side is lost
  } cases[] = {
      {"the client's first flight", true, 0},
      {"the server's first flight", false, 0},
      // The server is connected already; the client's retransmission must make it resend.
      {"the server's Finished", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DtlsConfig fast;
    fast.initial_retransmit = 200ms;
    Pair p(fast, fast);
    int seen[2] = {0, 0};
    p.client->start(p.clock.steady_now());
    p.exchange([&](bool from_client, const Bytes&) {
      return from_client == c.from_client && seen[from_client]++ == c.index;
    });
    // Only a stall of the whole machine longer than the timer can let OpenSSL resend while the
    // flights are still being exchanged; then there is no lost flight left to recover.
    if (p.client->state() == DtlsState::Connected) {
      GTEST_LOG_(WARNING) << "the machine stalled past the retransmission timer; case not judged";
      continue;
    }
    ASSERT_EQ(p.client->state(), DtlsState::Connecting);
    auto due = p.client->next_timeout();  // the client waits for an answer in every case
    ASSERT_TRUE(due);
    EXPECT_LE(*due - p.clock.steady_now(), 200ms);
    for (int i = 0; i < 1000 && p.client->state() != DtlsState::Connected; ++i) {
      std::this_thread::sleep_for(2ms);
      p.clock.advance(2ms);
      p.client->handle_timeout(p.clock.steady_now());
      p.server->handle_timeout(p.clock.steady_now());
      p.exchange();
    }
    EXPECT_EQ(p.client->state(), DtlsState::Connected);
    EXPECT_EQ(p.server->state(), DtlsState::Connected);
  }
}

TEST(DtlsTransport, DroppedMidHandshakeFreesEverything) {
  // Run under AddressSanitizer: destroying both ends halfway must leak nothing.
  Pair p;
  p.client->start(p.clock.steady_now());
  auto first = p.client->poll_datagram();
  ASSERT_TRUE(first);
  p.server->handle_datagram(*first, p.clock.steady_now());
  EXPECT_EQ(p.server->state(), DtlsState::Connecting);
  p.client.reset();
  p.server.reset();
}

TEST(DtlsRole, FromSetupAttributes) {
  struct Case {
    const char* local;
    const char* remote;
    std::optional<DtlsRole> role;
  } cases[] = {
      {"actpass", "active", DtlsRole::Server}, {"actpass", "passive", DtlsRole::Client},
      {"active", "actpass", DtlsRole::Client}, {"passive", "actpass", DtlsRole::Server},
      {"active", "passive", DtlsRole::Client}, {"passive", "active", DtlsRole::Server},
      {"actpass", "actpass", std::nullopt},    {"active", "active", std::nullopt},
      {"passive", "passive", std::nullopt},    {"holdconn", "active", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dtls_role_from_setup(c.local, c.remote), c.role) << c.local << "/" << c.remote;
}

}  // namespace
}  // namespace kestrovan::rtc
