#include <gtest/gtest.h>

#include "webrtc/interceptor/testing/interceptor_test_support.h"
#include "webrtc/interceptor/nack_generator.h"
#include "webrtc/interceptor/nack_responder.h"

namespace kestrovan::webrtc {
namespace {

using namespace testing;
using Seqs = std::vector<uint16_t>;

constexpr uint32_t kRemote = 0xAAAA;
constexpr uint32_t kLocal = 0xBBBB;

// What the generator asks for after receiving `received` in order and one interval.
Seqs asked_after(const Seqs& received, uint16_t window = 512) {
  NackGenerator g({.interval = 100ms, .window = window, .sender_ssrc = 7});
  g.bind_remote_stream(video_stream(kRemote));
  for (uint16_t s : received)
    g.handle_read(ChainMessage::of_rtp(kT0, rtp_packet(kRemote, s)));
  g.handle_timeout(kT0 + 100ms);
  auto nacks = rtcp_of<rtc::GenericNack>(drain_writes(g));
  if (nacks.empty())
    return {};
  EXPECT_EQ(nacks.size(), 1u);
  EXPECT_EQ(nacks[0].media_ssrc, kRemote);
  EXPECT_EQ(nacks[0].sender_ssrc, 7u);  // no local stream yet: the configured sender SSRC
  return nacks[0].sequence_numbers();
}

TEST(NackGenerator, AsksForTheGapsBelowTheHighestNumberReceived) {
  struct Case {
    const char* what;
    Seqs received;
    Seqs asked;
    uint16_t window = 512;
  } cases[] = {
      {"nothing missing", {1, 2, 3}, {}},
      {"one gap", {1, 2, 5}, {3, 4}},
      {"across the wrap", {65534, 65535, 1}, {0}},
      {"late arrival fills its gap", {10, 12, 11}, {}},
      {"a resend arrives", {1, 3, 2, 5}, {4}},
      {"only the window counts", {1, 3, 6}, {4, 5}, 4},
      {"a jump past the window starts afresh", {1, 3, 2000, 2002}, {2001}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(asked_after(c.received, c.window), c.asked);
  }
}

TEST(NackGenerator, AsksEveryIntervalUntilThePacketArrivesAndOnlyForStreamsWithNack) {
  NackGenerator g;
  g.bind_local_stream(video_stream(kLocal));
  g.bind_remote_stream(video_stream(kRemote));
  g.bind_remote_stream(video_stream(0xCCCC, {{"transport-cc", ""}}));  // no "nack"
  EXPECT_EQ(g.poll_timeout(), std::nullopt);
  for (uint16_t s : {1, 3})
    g.handle_read(ChainMessage::of_rtp(kT0, rtp_packet(kRemote, s)));
  for (uint16_t s : {1, 3})
    g.handle_read(ChainMessage::of_rtp(kT0, rtp_packet(0xCCCC, s)));
  EXPECT_EQ(drain_reads(g).size(), 4u);  // everything passes on

  ASSERT_EQ(g.poll_timeout(), kT0 + 100ms);
  g.handle_timeout(kT0 + 50ms);  // early: nothing
  EXPECT_TRUE(drain_writes(g).empty());
  g.handle_timeout(kT0 + 100ms);
  auto first = rtcp_of<rtc::GenericNack>(drain_writes(g));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].sender_ssrc, kLocal);
  EXPECT_EQ(first[0].sequence_numbers(), Seqs{2});
  g.handle_timeout(kT0 + 200ms);
  EXPECT_EQ(rtcp_of<rtc::GenericNack>(drain_writes(g)).size(), 1u);  // asked again
  g.handle_read(ChainMessage::of_rtp(kT0 + 250ms, rtp_packet(kRemote, 2)));
  g.handle_timeout(kT0 + 300ms);
  EXPECT_TRUE(drain_writes(g).empty());
}

TEST(NackResponder, ResendsTheStoredPacketUnchangedAndPassesTheNackOn) {
  NackResponder r({.history = 8});
  r.bind_local_stream(video_stream(kLocal));
  r.bind_local_stream(video_stream(0xCCCC, {}));  // no "nack": nothing kept
  for (uint16_t s = 100; s < 120; ++s) {
    auto p = rtp_packet(kLocal, s, 1000u + s);
    p.header.marker = s == 105;
    r.handle_write(ChainMessage::of_rtp(kT0, p));
  }
  r.handle_write(ChainMessage::of_rtp(kT0, rtp_packet(0xCCCC, 5)));
  EXPECT_EQ(drain_writes(r).size(), 21u);

  // 105 left the 8-packet history (112..119 remain); 113 and 119 are answered; 200 was never
  // sent; 0xCCCC keeps none.
  rtc::RtcpBatch nacks = {
      rtc::GenericNack::from_sequence_numbers(9, kLocal, Seqs{105, 113, 119, 200}),
      rtc::GenericNack::from_sequence_numbers(9, 0xCCCC, Seqs{5})};
  r.handle_read(ChainMessage::of_rtcp(kT0 + 1s, nacks));
  auto resent = drain_writes(r);
  ASSERT_EQ(resent.size(), 2u);
  EXPECT_EQ(resent[0].rtp(), rtp_packet(kLocal, 113, 1113));
  EXPECT_EQ(resent[1].rtp(), rtp_packet(kLocal, 119, 1119));
  EXPECT_EQ(resent[0].now, kT0 + 1s);
  EXPECT_TRUE(resent[0].attributes.retransmission);  // the pacer lets it go first
  EXPECT_EQ(r.resent(), 2u);
  auto passed = drain_reads(r);
  ASSERT_EQ(passed.size(), 1u);
  EXPECT_EQ(passed[0].rtcp(), nacks);
}

}  // namespace
}  // namespace kestrovan::webrtc
