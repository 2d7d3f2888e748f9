#include "rtc/sctp_association.h"

#include <gtest/gtest.h>

namespace kestrovan::rtc {
namespace {

using namespace std::chrono_literals;

// Two associations wired to each other in memory on a manual clock.
struct Wire {
  Wire() : a(SctpOptions{}), b(SctpOptions{}) {}

  void exchange() {
    for (bool moved = true; moved;) {
      moved = false;
      while (auto p = a.poll_packet()) {
        moved = true;
        b.handle_packet(*p, clock.steady_now());
      }
      while (auto p = b.poll_packet()) {
        moved = true;
        a.handle_packet(*p, clock.steady_now());
      }
    }
  }
  void run_for(std::chrono::milliseconds d) {
    for (auto end = clock.steady_now() + d; clock.steady_now() < end;) {
      clock.advance(SctpAssociation::kTick);
      a.handle_timeout(clock.steady_now());
      b.handle_timeout(clock.steady_now());
      exchange();
    }
  }
  std::vector<SctpEvent> events(SctpAssociation& s) {
    std::vector<SctpEvent> out;
    while (auto e = s.poll_event())
      out.push_back(std::move(*e));
    return out;
  }

  platform::ManualClock clock;
  SctpAssociation a, b;
};

TEST(SctpAssociation, SimultaneousOpenThenMessagesAndStreamReset) {
  Wire w;
  w.a.connect(w.clock.steady_now());
  w.b.connect(w.clock.steady_now());
  w.run_for(100ms);
  ASSERT_EQ(w.a.state(), SctpState::Connected);
  ASSERT_EQ(w.b.state(), SctpState::Connected);
  EXPECT_EQ(w.a.streams()->outbound_streams, 1024);
  w.events(w.a);
  w.events(w.b);

  ASSERT_EQ(w.a.send(3, 51, to_bytes("hi"), {}), SctpSendStatus::Sent);
  Bytes big(200'000, std::byte{7});
  ASSERT_EQ(w.a.send(3, 53, big, {.unordered = true}), SctpSendStatus::Sent);
  w.run_for(200ms);
  auto got = w.events(w.b);
  ASSERT_EQ(got.size(), 2u);
  auto& first = std::get<SctpMessage>(got[0]);
  EXPECT_EQ(first.stream, 3);
  EXPECT_EQ(first.ppid, 51u);
  EXPECT_EQ(first.data, to_bytes("hi"));
  auto& second = std::get<SctpMessage>(got[1]);
  EXPECT_EQ(second.data, big);
  EXPECT_TRUE(second.unordered);

  uint16_t stream = 3;
  ASSERT_TRUE(w.a.reset_outgoing({&stream, 1}));
  w.run_for(100ms);
  auto on_b = w.events(w.b);
  ASSERT_EQ(on_b.size(), 1u);
  auto& incoming = std::get<SctpStreamsReset>(on_b[0]);
  EXPECT_TRUE(incoming.incoming);
  EXPECT_EQ(incoming.streams, std::vector<uint16_t>{3});
  auto on_a = w.events(w.a);
  ASSERT_EQ(on_a.size(), 1u);
  EXPECT_FALSE(std::get<SctpStreamsReset>(on_a[0]).incoming);
}

// What usrsctp takes at once but has not put on the wire counts for its stream until it leaves.
TEST(SctpAssociation, UnsentBytesCountWhatHasNotLeftYet) {
  Wire w;
  w.a.connect(w.clock.steady_now());
  w.b.connect(w.clock.steady_now());
  w.run_for(100ms);
  ASSERT_EQ(w.a.state(), SctpState::Connected);
  EXPECT_EQ(w.a.unsent_bytes(5), 0u);
  ASSERT_EQ(w.a.send(5, 53, Bytes(150'000, std::byte{1}), {}), SctpSendStatus::Sent);
  const uint64_t held = w.a.unsent_bytes(5);
  EXPECT_GT(held, 100'000u);  // the first window leaves at once, the rest waits
  EXPECT_LT(held, 150'000u);
  EXPECT_EQ(w.a.unsent_bytes(6), 0u);
  w.run_for(500ms);
  EXPECT_EQ(w.a.unsent_bytes(5), 0u);
}

TEST(SctpAssociation, AbortReachesThePeer) {
  Wire w;
  w.a.connect(w.clock.steady_now());
  w.b.connect(w.clock.steady_now());
  w.run_for(100ms);
  w.events(w.b);
  w.a.abort();
  w.exchange();
  EXPECT_EQ(w.b.state(), SctpState::Closed);
  auto got = w.events(w.b);
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(std::holds_alternative<SctpClosed>(got.back()));
  EXPECT_EQ(w.a.send(1, 51, to_bytes("x"), {}), SctpSendStatus::NotConnected);
}

}  // namespace
}  // namespace kestrovan::rtc
