#include "rtc/stun_transaction.h"

#include <gtest/gtest.h>

namespace kestrovan::rtc {
namespace {

using namespace std::chrono_literals;

TEST(StunClient, RetransmitsAtDoublingIntervalsThenTimesOut) {
  SteadyTime t0{};
  auto local = *SocketAddress::parse("10.0.0.1:5000");
  auto server = *SocketAddress::parse("10.0.0.2:3478");
  StunClient c({100ms, 7}, local, server, t0);
  auto id = *TransactionId::random(*openssl_crypto_provider());
  ASSERT_TRUE(c.send(StunMessage(kMethodBinding, StunClass::Request, id), t0).ok());

  // Sends at 0, 100, 300, 700, 1500, 3100, 6300 ms; time-out 16 x 100 ms after the last.
  std::vector<std::chrono::milliseconds> sent;
  for (auto t = 0ms; t <= 8000ms; t += 1ms) {
    if (auto due = c.next_timeout(); due && *due <= t0 + t)
      c.handle_timeout(t0 + t);
    while (auto tx = c.poll_transmit()) {
      EXPECT_EQ(tx->peer, server);
      sent.push_back(t);
    }
    if (auto e = c.poll_event()) {
      EXPECT_EQ(e->id, id);
      EXPECT_EQ(e->failure, StunClientFailure::TimedOut);
      EXPECT_EQ(t, 7900ms);
      break;
    }
  }
  EXPECT_EQ(sent, (std::vector<std::chrono::milliseconds>{0ms, 100ms, 300ms, 700ms, 1500ms, 3100ms,
                                                          6300ms}));
  EXPECT_FALSE(c.next_timeout());
}

TEST(StunClient, TakesOnlyTheAnswerFromTheServerToAPendingTransaction) {
  SteadyTime t0{};
  auto server = *SocketAddress::parse("10.0.0.2:3478");
  StunClient c({100ms, 7}, *SocketAddress::parse("10.0.0.1:5000"), server, t0);
  auto id = *TransactionId::random(*openssl_crypto_provider());
  ASSERT_TRUE(c.send(StunMessage(kMethodBinding, StunClass::Request, id), t0).ok());
  StunMessage answer(kMethodBinding, StunClass::SuccessResponse, id);
  StunMessage other(kMethodBinding, StunClass::SuccessResponse, TransactionId{});

  EXPECT_FALSE(c.handle_read(answer.bytes(), *SocketAddress::parse("10.0.0.9:3478"), t0).ok());
  EXPECT_FALSE(c.handle_read(other.bytes(), server, t0).ok());
  EXPECT_FALSE(c.poll_event());
  EXPECT_TRUE(c.handle_read(answer.bytes(), server, t0).ok());
  auto e = c.poll_event();
  ASSERT_TRUE(e && e->answer);
  EXPECT_EQ(e->answer->transaction_id(), id);
  EXPECT_FALSE(c.handle_read(answer.bytes(), server, t0).ok()) << "a duplicate answer";
  EXPECT_FALSE(c.next_timeout());

  ASSERT_TRUE(
      c.send(StunMessage(kMethodBinding, StunClass::Request, other.transaction_id()), t0).ok());
  c.close();
  EXPECT_EQ(c.poll_event()->failure, StunClientFailure::Closed);
  EXPECT_FALSE(c.send(StunMessage(kMethodBinding, StunClass::Request, id), t0).ok());
}

}  // namespace
}  // namespace kestrovan::rtc
