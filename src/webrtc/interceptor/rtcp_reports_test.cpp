#include "webrtc/interceptor/rtcp_reports.h"

#include <gtest/gtest.h>

#include "webrtc/interceptor/testing/interceptor_test_support.h"

namespace kestrovan::webrtc {
namespace {

using namespace testing;

TEST(ReceiverReports, ReportLossJitterAndTheLastSenderReportOfEachStream) {
  ReceiverReports rr({.interval = 1s, .sender_ssrc = 3});
  rr.bind_local_stream(video_stream(0x77));
  rr.bind_remote_stream(video_stream(0xAA));
  rr.bind_remote_stream(video_stream(0xBB));  // sends nothing: no block
  // 65534 .. 3 across the wrap, 0 and 1 lost; packets 20 ms apart, timestamps 20 ms apart.
  const uint16_t seqs[] = {65534, 65535, 2, 3};
  const int ticks[] = {0, 1, 4, 5};
  for (int i = 0; i < 4; ++i)
    rr.handle_read(ChainMessage::of_rtp(kT0 + ticks[i] * 20ms,
                                        rtp_packet(0xAA, seqs[i], uint32_t(ticks[i] * 1800))));
  rtc::SenderReport sr;
  sr.ssrc = 0xAA;
  sr.ntp_timestamp = 0x1234'5678'9ABC'DEF0;
  rr.handle_read(ChainMessage::of_rtcp(kT0 + 500ms, {sr}));
  EXPECT_EQ(drain_reads(rr).size(), 5u);
  ASSERT_EQ(rr.poll_timeout(), kT0 + 1s);
  rr.handle_timeout(kT0 + 1s);
  auto reports = rtcp_of<rtc::ReceiverReport>(drain_writes(rr));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].ssrc, 0x77u);
  ASSERT_EQ(reports[0].report_blocks.size(), 1u);
  const auto& b = reports[0].report_blocks[0];
  EXPECT_EQ(b.ssrc, 0xAAu);
  EXPECT_EQ(b.cumulative_lost, 2);
  EXPECT_EQ(b.fraction_lost, 2 * 256 / 6);
  EXPECT_EQ(b.extended_highest_sequence, 65536u + 3);
  EXPECT_EQ(b.jitter, 0u);  // evenly spaced, evenly stamped
  EXPECT_EQ(b.last_sender_report, 0x5678'9ABCu);
  EXPECT_EQ(b.delay_since_last_sender_report, 65536u / 2);

  // Nothing new and nothing lost in the next interval.
  rr.handle_read(ChainMessage::of_rtp(kT0 + 1100ms, rtp_packet(0xAA, 4, 6 * 1800)));
  rr.handle_timeout(kT0 + 2s);
  auto next = rtcp_of<rtc::ReceiverReport>(drain_writes(rr));
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].report_blocks[0].fraction_lost, 0);
  EXPECT_EQ(next[0].report_blocks[0].cumulative_lost, 2);
}

TEST(SenderReports, CountWhatEachStreamSentAndStampTheNtpAndRtpTimeOfTheReport) {
  const NtpMapping ntp{kT0, platform::SystemTime(std::chrono::seconds(1'700'000'000))};
  SenderReports s({.interval = 1s, .ntp = ntp});
  s.bind_local_stream(video_stream(0x11));
  s.bind_local_stream(video_stream(0x22));  // sends nothing: no report
  for (int i = 0; i < 3; ++i)
    s.handle_write(ChainMessage::of_rtp(kT0 + i * 100ms, rtp_packet(0x11, 5, 9000u * i, 1000)));
  EXPECT_EQ(drain_writes(s).size(), 3u);
  s.handle_timeout(kT0 + 1s);
  auto reports = rtcp_of<rtc::SenderReport>(drain_writes(s));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].ssrc, 0x11u);
  EXPECT_EQ(reports[0].packet_count, 3u);
  EXPECT_EQ(reports[0].octet_count, 3000u);
  // 800 ms after the last packet (timestamp 18000): 18000 + 72000.
  EXPECT_EQ(reports[0].rtp_timestamp, 90000u);
  // 1,700,000,001 s after 1970 is 2,208,988,800 s more after 1900; no fraction.
  EXPECT_EQ(reports[0].ntp_timestamp, (uint64_t{1'700'000'001} + 2'208'988'800) << 32);
}

TEST(ReportRtt, RoundTripFromTheEchoedSenderReportLessTheHoldingTime) {
  ReportRtt rtt;
  rtt.on_sender_report_sent(0x1000, kT0);
  rtt.on_sender_report_sent(0x2000, kT0 + 1s);
  auto block = [](uint32_t lsr, uint32_t dlsr) {
    rtc::ReportBlock b;
    b.last_sender_report = lsr;
    b.delay_since_last_sender_report = dlsr;
    return b;
  };
  EXPECT_FALSE(rtt.on_report_block(block(0, 0), kT0 + 2s));       // no report received yet
  EXPECT_FALSE(rtt.on_report_block(block(0x3000, 0), kT0 + 2s));  // not one of ours
  EXPECT_FALSE(
      rtt.on_report_block(block(0x2000, 65536 * 3), kT0 + 2s));  // held longer than it took
  EXPECT_EQ(rtt.rtt(), std::nullopt);
  // Sent at 1 s, back at 1.25 s, held 0.2 s: 50 ms.
  EXPECT_TRUE(rtt.on_report_block(block(0x2000, 65536 / 5), kT0 + 1250ms));
  const double ms = std::chrono::duration<double, std::milli>(*rtt.rtt()).count();
  EXPECT_NEAR(ms, 50.0, 0.01);
  // Only 32 sent reports are remembered.
  for (uint32_t i = 0; i < 32; ++i)
    rtt.on_sender_report_sent(0x9000 + i, kT0 + 2s);
  EXPECT_FALSE(rtt.on_report_block(block(0x1000, 0), kT0 + 3s));
}

}  // namespace
}  // namespace kestrovan::webrtc
