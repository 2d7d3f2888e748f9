#include "webrtc/interceptor/transport_cc.h"

#include <gtest/gtest.h>

#include "webrtc/interceptor/testing/interceptor_test_support.h"

namespace kestrovan::webrtc {
namespace {

using namespace testing;
using S = rtc::TransportFeedback::Status;

rtc::RtpPacket numbered(uint32_t ssrc, uint16_t seq, uint16_t transport_seq) {
  auto p = rtp_packet(ssrc, seq);
  const std::byte v[2] = {std::byte(transport_seq >> 8), std::byte(transport_seq & 0xFF)};
  p.set_extension(kTwccId, v);
  return p;
}

TEST(TransportCcSender, NumbersEveryPacketOfTheConnectionInOneSequence) {
  TransportCcSender s;
  s.bind_local_stream(video_stream(1));
  s.bind_local_stream(video_stream(2));
  s.bind_local_stream(video_stream(3, {}, /*transport_cc=*/false));
  for (uint32_t ssrc : {1u, 2u, 3u, 1u})
    s.handle_write(ChainMessage::of_rtp(kT0, rtp_packet(ssrc, 7)));
  s.handle_write(ChainMessage::of_rtcp(kT0, {rtc::PictureLossIndication{1, 2}}));
  auto out = drain_writes(s);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(read_transport_sequence(out[0].rtp(), kTwccId), 1);
  EXPECT_EQ(read_transport_sequence(out[1].rtp(), kTwccId), 2);
  EXPECT_EQ(out[2].rtp().header.extensions.size(), 0u);  // did not negotiate the extension
  EXPECT_EQ(read_transport_sequence(out[3].rtp(), kTwccId), 3);
  EXPECT_TRUE(out[4].is_rtcp());
}

TEST(TransportCcReceiver, ReportsArrivalsAndLossesEveryIntervalWithoutGapsBetweenReports) {
  TransportCcReceiver r({.interval = 100ms, .sender_ssrc = 9});
  r.bind_remote_stream(video_stream(0xAA));
  // 10, 11, (12 lost), 13 arrive 1 ms, 3 ms and 70 ms after the first.
  r.handle_read(ChainMessage::of_rtp(kT0, numbered(0xAA, 1, 10)));
  r.handle_read(ChainMessage::of_rtp(kT0 + 1ms, numbered(0xAA, 2, 11)));
  r.handle_read(ChainMessage::of_rtp(kT0 + 71ms, numbered(0xAA, 4, 13)));
  EXPECT_EQ(drain_reads(r).size(), 3u);
  ASSERT_EQ(r.poll_timeout(), kT0 + 100ms);
  r.handle_timeout(kT0 + 100ms);
  auto first = rtcp_of<rtc::TransportFeedback>(drain_writes(r));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].sender_ssrc, 9u);
  EXPECT_EQ(first[0].media_ssrc, 0xAAu);
  EXPECT_EQ(first[0].base_sequence, 10);
  EXPECT_EQ(first[0].feedback_count, 0);
  const auto arrivals = first[0].arrival_micros();
  ASSERT_EQ(arrivals.size(), 4u);
  EXPECT_EQ(*arrivals[1] - *arrivals[0], 1000);
  EXPECT_FALSE(arrivals[2].has_value());
  EXPECT_EQ(*arrivals[3] - *arrivals[0], 71000);

  // 15 arrives: 14 is reported lost, the late 12 is not reported again; a quiet interval sends
  // nothing.
  r.handle_read(ChainMessage::of_rtp(kT0 + 150ms, numbered(0xAA, 3, 12)));
  r.handle_read(ChainMessage::of_rtp(kT0 + 160ms, numbered(0xAA, 6, 15)));
  r.handle_timeout(kT0 + 200ms);
  auto second = rtcp_of<rtc::TransportFeedback>(drain_writes(r));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].base_sequence, 14);
  EXPECT_EQ(second[0].feedback_count, 1);
  ASSERT_EQ(second[0].packets.size(), 2u);
  EXPECT_EQ(second[0].packets[0].status, S::NotReceived);
  EXPECT_NE(second[0].packets[1].status, S::NotReceived);
  r.handle_timeout(kT0 + 300ms);
  EXPECT_TRUE(drain_writes(r).empty());
}

TEST(TransportCcReceiver, APauseTooLongForOneDeltaSplitsTheFeedback) {
  TransportCcReceiver r({.interval = 20s});
  r.bind_remote_stream(video_stream(0xAA));
  r.handle_read(ChainMessage::of_rtp(kT0, numbered(0xAA, 1, 1)));
  r.handle_read(ChainMessage::of_rtp(kT0 + 10s, numbered(0xAA, 2, 2)));
  r.handle_timeout(kT0 + 20s);
  auto fb = rtcp_of<rtc::TransportFeedback>(drain_writes(r));
  ASSERT_EQ(fb.size(), 2u);
  EXPECT_EQ(fb[0].base_sequence, 1);
  EXPECT_EQ(fb[1].base_sequence, 2);
  EXPECT_EQ(*fb[1].arrival_micros()[0] - *fb[0].arrival_micros()[0], 10'000'000);
}

}  // namespace
}  // namespace kestrovan::webrtc
