#include "rtc/turn_client.h"

#include <gtest/gtest.h>

#include "rtc/stun_attributes.h"

namespace kestrovan::rtc {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kUser = "user";
constexpr std::string_view kPassword = "pass";
constexpr std::string_view kRealm = "realm.test";

// The client on one side, a scripted server on the other, on a manual time line.
struct Script {
  SocketAddress server = *SocketAddress::parse("192.0.2.1:3478");
  SocketAddress relayed = *SocketAddress::parse("192.0.2.1:50000");
  SocketAddress peer = *SocketAddress::parse("198.51.100.4:6000");
  std::shared_ptr<CryptoProvider> crypto = openssl_crypto_provider();
  SteadyTime now{std::chrono::hours(1)};
  std::unique_ptr<TurnClient> client;

  explicit Script(std::string password = std::string(kPassword),
                  std::optional<std::chrono::nanoseconds> refresh = std::nullopt) {
    TurnClientConfig c;
    c.server = server;
    c.local = *SocketAddress::parse("10.0.0.1:5000");
    c.username = kUser;
    c.password = std::move(password);
    c.refresh_interval = refresh;
    c.crypto = crypto;
    client = std::move(TurnClient::create(std::move(c))).value();
  }
  Bytes key() const {
    auto k = long_term_key(kUser, kRealm, kPassword);
    return Bytes(k.begin(), k.end());
  }

  StunMessage sent() {
    auto tx = client->poll_transmit();
    EXPECT_TRUE(tx);
    if (!tx)
      return StunMessage(0, StunClass::Request, {});
    EXPECT_EQ(tx->peer, server);
    return std::move(StunMessage::decode(tx->payload)).value();
  }
  void reply(StunMessage m, bool sign) {
    if (sign) {
      ASSERT_TRUE(m.add_message_integrity(*crypto, key()).ok());
    }
    ASSERT_TRUE(client->handle_read(m.bytes(), server, now).ok());
  }
  StunMessage challenge(const StunMessage& req, uint16_t code, std::string_view nonce) {
    StunMessage m(req.method(), StunClass::ErrorResponse, req.transaction_id());
    EXPECT_TRUE(add_error_code(m, code).ok());
    EXPECT_TRUE(m.add_text(kAttrRealm, kRealm).ok());
    EXPECT_TRUE(m.add_text(kAttrNonce, nonce).ok());
    return m;
  }
  StunMessage allocated(const StunMessage& req, uint32_t lifetime) {
    StunMessage m(kMethodAllocate, StunClass::SuccessResponse, req.transaction_id());
    EXPECT_TRUE(add_xor_address(m, kAttrXorRelayedAddress, relayed).ok());
    EXPECT_TRUE(m.add_u32(kAttrLifetime, lifetime).ok());
    return m;
  }
  TransactionId allocate_through_challenge() {
    auto id = *client->allocate(now);
    auto first = sent();
    EXPECT_FALSE(first.has(kAttrMessageIntegrity));
    reply(challenge(first, 401, "n1"), false);
    auto second = sent();
    EXPECT_EQ(*read_text(second, kAttrNonce), "n1");
    EXPECT_TRUE(second.check_integrity(*crypto, key()).ok());
    reply(allocated(second, 600), true);
    return id;
  }
};

TEST(TurnClient, AllocatesAfterTheChallengeAndRefusesForgedAnswers) {
  Script s;
  auto id = *s.client->allocate(s.now);
  auto first = s.sent();
  EXPECT_EQ(*read_u32(first, kAttrRequestedTransport), 17u << 24);
  s.reply(s.challenge(first, 401, "n1"), false);
  auto second = s.sent();
  EXPECT_NE(second.transaction_id(), first.transaction_id());

  // Unsigned and wrongly signed answers neither end the transaction nor allocate.
  auto forged = s.allocated(second, 600);
  EXPECT_FALSE(s.client->handle_read(forged.bytes(), s.server, s.now).ok());
  auto other_key = long_term_key(kUser, kRealm, "guess");
  ASSERT_TRUE(forged.add_message_integrity(*s.crypto, std::as_bytes(std::span(other_key))).ok());
  EXPECT_FALSE(s.client->handle_read(forged.bytes(), s.server, s.now).ok());
  EXPECT_TRUE(s.client->has_pending(second.transaction_id()));
  EXPECT_FALSE(s.client->poll_event());

  // And nothing from another source counts, however well formed.
  auto genuine = s.allocated(second, 600);
  ASSERT_TRUE(genuine.add_message_integrity(*s.crypto, s.key()).ok());
  auto from_elsewhere = s.client->handle_read(genuine.bytes(), s.peer, s.now);
  EXPECT_EQ(from_elsewhere.error().kind, TurnErrorKind::NotFromServer);

  ASSERT_TRUE(s.client->handle_read(genuine.bytes(), s.server, s.now).ok());
  auto e = s.client->poll_event();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, TurnEventKind::AllocationSucceeded);
  EXPECT_EQ(e->id, id) << "events carry the id allocate() returned";
  EXPECT_EQ(e->address, s.relayed);
  EXPECT_EQ(s.client->relayed_address(), s.relayed);
}

TEST(TurnClient, ASecondChallengeMeansWrongCredentials) {
  Script s("wrong");
  auto id = *s.client->allocate(s.now);
  s.reply(s.challenge(s.sent(), 401, "n1"), false);
  s.reply(s.challenge(s.sent(), 401, "n1"), false);
  auto e = s.client->poll_event();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, TurnEventKind::AllocationFailed);
  EXPECT_EQ(e->id, id);
  EXPECT_EQ(e->error, "TURN error 401 Unauthenticated");
  EXPECT_FALSE(s.client->poll_transmit());
}

TEST(TurnClient, RefreshesBeforeTheLifetimeEndsAndRenewsAStaleNonce) {
  Script s(std::string(kPassword), 60s);
  s.allocate_through_challenge();
  s.client->poll_event();
  // min(600 s / 2, 60 s) = 60 s.
  EXPECT_EQ(s.client->next_timeout(), s.now + 60s);
  s.now += 60s;
  ASSERT_TRUE(s.client->handle_timeout(s.now).ok());
  auto refresh = s.sent();
  EXPECT_EQ(refresh.method(), kMethodRefresh);
  s.reply(s.challenge(refresh, 438, "n2"), false);
  auto again = s.sent();
  EXPECT_EQ(*read_text(again, kAttrNonce), "n2");
  StunMessage ok(kMethodRefresh, StunClass::SuccessResponse, again.transaction_id());
  ASSERT_TRUE(ok.add_u32(kAttrLifetime, 600).ok());
  s.reply(ok, true);
  EXPECT_EQ(s.client->next_timeout(), s.now + 60s);
}

TEST(TurnClient, PermissionThenIndicationsThenChannelData) {
  Script s;
  s.allocate_through_challenge();
  s.client->poll_event();
  Bytes payload = {std::byte{1}, std::byte{2}, std::byte{3}};

  auto no_perm = s.client->send_to(s.relayed, s.peer, payload, s.now);
  EXPECT_EQ(no_perm.error().text, kTurnNoPermissionText);
  auto wrong_relay = s.client->send_to(s.peer, s.peer, payload, s.now);
  EXPECT_EQ(wrong_relay.error().kind, TurnErrorKind::NoAllocation);

  auto perm_id = s.client->create_permission(s.relayed, s.peer, s.now);
  ASSERT_TRUE(perm_id.ok() && perm_id->has_value());
  EXPECT_FALSE(s.client->create_permission(s.relayed, s.peer, s.now)->has_value())
      << "one request per peer while pending";
  auto req = s.sent();
  EXPECT_EQ(req.method(), kMethodCreatePermission);
  EXPECT_EQ(read_xor_address(req, kAttrXorPeerAddress)->ip, s.peer.ip);
  s.reply(StunMessage(kMethodCreatePermission, StunClass::SuccessResponse, req.transaction_id()),
          true);
  auto granted = s.client->poll_event();
  ASSERT_TRUE(granted);
  EXPECT_EQ(granted->kind, TurnEventKind::PermissionGranted);
  EXPECT_EQ(granted->id, **perm_id);

  ASSERT_TRUE(s.client->send_to(s.relayed, s.peer, payload, s.now).ok());
  auto send = s.sent();
  EXPECT_EQ(send.method(), kMethodSend);
  EXPECT_EQ(send.cls(), StunClass::Indication);
  EXPECT_EQ(*read_xor_address(send, kAttrXorPeerAddress), s.peer);
  EXPECT_EQ(send.find(kAttrData)->value, payload);

  StunMessage data(kMethodData, StunClass::Indication, TransactionId{});
  ASSERT_TRUE(add_xor_address(data, kAttrXorPeerAddress, s.peer).ok());
  ASSERT_TRUE(data.add(kAttrData, payload).ok());
  ASSERT_TRUE(s.client->handle_read(data.bytes(), s.server, s.now).ok());
  auto in = s.client->poll_event();
  ASSERT_TRUE(in);
  EXPECT_EQ(in->kind, TurnEventKind::Data);
  EXPECT_EQ(in->address, s.peer);
  EXPECT_EQ(in->data, payload);

  ASSERT_TRUE(s.client->bind_channel(s.relayed, s.peer, s.now)->has_value());
  auto bind = s.sent();
  EXPECT_EQ(bind.method(), kMethodChannelBind);
  EXPECT_EQ(*read_u32(bind, kAttrChannelNumber), 0x4000u << 16);
  s.reply(StunMessage(kMethodChannelBind, StunClass::SuccessResponse, bind.transaction_id()), true);
  EXPECT_EQ(s.client->poll_event()->kind, TurnEventKind::ChannelBound);
  ASSERT_TRUE(s.client->send_to(s.relayed, s.peer, payload, s.now).ok());
  auto frame = s.client->poll_transmit();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload, (Bytes{std::byte{0x40}, std::byte{0}, std::byte{0}, std::byte{3},
                                   std::byte{1}, std::byte{2}, std::byte{3}}));
  ASSERT_TRUE(s.client->handle_read(frame->payload, s.server, s.now).ok());
  EXPECT_EQ(s.client->poll_event()->data, payload);
  Bytes unbound = {std::byte{0x40}, std::byte{9}, std::byte{0}, std::byte{0}};
  EXPECT_FALSE(s.client->handle_read(unbound, s.server, s.now).ok());
}

TEST(TurnClient, NewCredentialsSignTheNextRefresh) {
  Script s;
  s.allocate_through_challenge();
  s.client->poll_event();
  EXPECT_EQ(s.client->refresh_all(s.now).ok(), true);
  auto before = s.sent();
  EXPECT_TRUE(before.check_integrity(*s.crypto, s.key()).ok());

  s.client->set_credentials("user2", "pass2");
  ASSERT_TRUE(s.client->refresh_all(s.now).ok());
  auto after = s.sent();
  EXPECT_EQ(*read_text(after, kAttrUsername), "user2");
  auto k = long_term_key("user2", kRealm, "pass2");
  EXPECT_TRUE(after.check_integrity(*s.crypto, std::as_bytes(std::span(k))).ok());
  EXPECT_FALSE(after.check_integrity(*s.crypto, s.key()).ok());

  Script none;
  EXPECT_EQ(none.client->refresh_all(none.now).error().kind, TurnErrorKind::NoAllocation);
}

TEST(TurnClient, AnUnansweredAllocateTimesOut) {
  Script s;
  auto id = *s.client->allocate(s.now);
  std::optional<TurnEvent> e;
  for (int i = 0; i < 20 && !e; ++i) {
    s.now = *s.client->next_timeout();
    ASSERT_TRUE(s.client->handle_timeout(s.now).ok());
    e = s.client->poll_event();
  }
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, TurnEventKind::TransactionTimedOut);
  EXPECT_EQ(e->id, id);
}

TEST(TurnClient, AnAllocationMismatchIsAskedAgainAfterTheServerLetTheOldOneGo) {
  Script s;
  auto id = *s.client->allocate(s.now);
  s.reply(s.challenge(s.sent(), 401, "n1"), false);
  auto second = s.sent();
  StunMessage mismatch(kMethodAllocate, StunClass::ErrorResponse, second.transaction_id());
  ASSERT_TRUE(add_error_code(mismatch, 437).ok());
  s.reply(mismatch, false);
  EXPECT_FALSE(s.client->poll_event()) << "not a failure yet";
  EXPECT_FALSE(s.client->poll_transmit());
  EXPECT_EQ(s.client->next_timeout(), s.now + kTurnMismatchRetryWait);
  s.now += kTurnMismatchRetryWait;
  ASSERT_TRUE(s.client->handle_timeout(s.now).ok());
  auto again = s.sent();
  EXPECT_EQ(again.method(), kMethodAllocate);
  EXPECT_TRUE(again.check_integrity(*s.crypto, s.key()).ok());
  s.reply(s.allocated(again, 600), true);
  auto e = s.client->poll_event();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, TurnEventKind::AllocationSucceeded);
  EXPECT_EQ(e->id, id);
}

TEST(TurnClient, DeallocatingSendsASignedRefreshWithLifetimeZero) {
  Script s;
  EXPECT_EQ(s.client->deallocate(s.now).error().kind, TurnErrorKind::NoAllocation);
  s.allocate_through_challenge();
  s.client->poll_event();
  ASSERT_TRUE(s.client->deallocate(s.now).ok());
  auto refresh = s.sent();
  EXPECT_EQ(refresh.method(), kMethodRefresh);
  EXPECT_EQ(*read_u32(refresh, kAttrLifetime), 0u);
  EXPECT_TRUE(refresh.check_integrity(*s.crypto, s.key()).ok());
  StunMessage ok(kMethodRefresh, StunClass::SuccessResponse, refresh.transaction_id());
  ASSERT_TRUE(ok.add_u32(kAttrLifetime, 0).ok());
  s.reply(ok, true);
  EXPECT_FALSE(s.client->relayed_address());
  EXPECT_FALSE(s.client->next_timeout()) << "no refresh of an ended allocation";
}

}  // namespace
}  // namespace kestrovan::rtc
