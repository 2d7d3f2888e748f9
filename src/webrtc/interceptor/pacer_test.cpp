#include "webrtc/interceptor/pacer.h"

#include <gtest/gtest.h>

#include "webrtc/interceptor/testing/interceptor_test_support.h"

namespace kestrovan::webrtc {
namespace {

using namespace testing;

// Runs the pacer's ticks until it holds nothing; gives each packet's sequence number and the
// instant it left.
std::vector<std::pair<uint16_t, SteadyTime>> run(Pacer& p, SteadyTime until) {
  std::vector<std::pair<uint16_t, SteadyTime>> out;
  auto take = [&] {
    for (auto& m : drain_writes(p))
      if (m.is_rtp())
        out.emplace_back(m.rtp().header.sequence_number, m.now);
  };
  take();
  while (auto t = p.poll_timeout()) {
    if (*t > until)
      break;
    p.handle_timeout(*t);
    take();
  }
  return out;
}

TEST(Pacer, SpreadsABurstAtThePacingRateAndStampsEachPacketWithItsDeparture) {
  // 1,200-byte packets (1,212 with the header) at 969,600 bit/s: one every 10 ms.
  Pacer p({.initial_rate = 969'600, .queue_limit = 100, .pacing_factor = 2.0, .tick = 5ms});
  for (uint16_t s = 0; s < 12; ++s)
    p.handle_write(ChainMessage::of_rtp(kT0, rtp_packet(1, s, 0, 1200)));
  p.handle_write(ChainMessage::of_rtcp(kT0, {rtc::PictureLossIndication{1, 2}}));
  auto left = run(p, kT0 + 1s);
  ASSERT_EQ(left.size(), 12u);
  // The first five go at once on the 40 ms of credit an idle pacer keeps; then one per 10 ms.
  for (size_t i = 0; i < left.size(); ++i) {
    EXPECT_EQ(left[i].first, i);
    const auto due = kT0 + std::chrono::milliseconds(10 * std::max<int>(0, int(i) - 4));
    EXPECT_LE(left[i].second, due);
    EXPECT_GE(left[i].second, due - 10ms);
  }
  EXPECT_EQ(left[4].second, kT0);
  EXPECT_GT(left[5].second, kT0);
  EXPECT_EQ(p.poll_timeout(), std::nullopt);
}

TEST(Pacer, AnIdlePacersCreditIsFortyMillisecondsAtMost63000Bytes) {
  // At 2.5 Mbit/s the credit is 40 ms (12,500 bytes): an ordinary picture of three packets leaves
  // as it came, a keyframe of 40 spreads after its first 11. At 50 Mbit/s 40 ms would be 250,000
  // bytes: the credit stops at 63,000 (52 packets).
  struct Case {
    double rate;
    uint16_t packets;
    size_t at_once;
  };
  for (const auto& c : {Case{2'500'000, 3, 3}, Case{2'500'000, 40, 11}, Case{50'000'000, 80, 52}}) {
    Pacer p({.initial_rate = c.rate, .queue_limit = 200, .tick = 5ms});
    // The pacer was busy before: the credit builds up while it is idle.
    p.handle_write(ChainMessage::of_rtp(kT0 - 1s, rtp_packet(1, 1000, 0, 1200)));
    (void)run(p, kT0 - 1s);
    for (uint16_t s = 0; s < c.packets; ++s)
      p.handle_write(ChainMessage::of_rtp(kT0, rtp_packet(1, s, 0, 1200)));
    const auto left = run(p, kT0 + 10s);
    ASSERT_EQ(left.size(), c.packets);
    const auto at_once =
        std::count_if(left.begin(), left.end(), [](const auto& l) { return l.second == kT0; });
    EXPECT_EQ(static_cast<size_t>(at_once), c.at_once) << c.rate << " " << c.packets;
  }
}

TEST(Pacer, FollowsTheEstimateTimesItsFactorAndPassesRtcpAtOnce) {
  Pacer p({.initial_rate = 1'000'000, .queue_limit = 100, .pacing_factor = 2.5});
  auto m = ChainMessage::of_rtcp(kT0, {});
  m.attributes.bitrate_estimate = 400'000;
  p.handle_read(std::move(m));
  EXPECT_DOUBLE_EQ(p.rate(), 1'000'000);  // 400,000 x 2.5
  for (double bad : {0.0, -5.0, std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()}) {
    auto b = ChainMessage::of_rtcp(kT0, {});
    b.attributes.bitrate_estimate = bad;
    p.handle_read(std::move(b));
  }
  EXPECT_DOUBLE_EQ(p.rate(), 1'000'000);
  EXPECT_EQ(drain_reads(p).size(), 5u);

  for (uint16_t s = 0; s < 3; ++s)
    p.handle_write(ChainMessage::of_rtp(kT0, rtp_packet(1, s, 0, 1200)));
  p.handle_write(ChainMessage::of_rtcp(kT0, {rtc::PictureLossIndication{1, 2}}));
  auto now = drain_writes(p);
  ASSERT_FALSE(now.empty());
  EXPECT_TRUE(now.back().is_rtcp());  // not held behind the queued packets
}

TEST(Pacer, DropsWhatFindsTheQueueFull) {
  Pacer p({.initial_rate = 10'000, .queue_limit = 4});
  for (uint16_t s = 0; s < 10; ++s)
    p.handle_write(ChainMessage::of_rtp(kT0, rtp_packet(1, s, 0, 1200)));
  EXPECT_EQ(p.queued() + drain_writes(p).size(), 5u);  // one left at once, four wait
  EXPECT_EQ(p.dropped(), 5u);
}

TEST(Pacer, LetsSoundAndResendsGoBeforeQueuedPictures) {
  // One 1,212-byte packet per 10 ms and no burst; a picture of 20 packets waits when a resend
  // and a sound packet arrive.
  Pacer p({.initial_rate = 969'600,
           .queue_limit = 100,
           .pacing_factor = 2.0,
           .tick = 5ms,
           .burst_interval = 0ms});
  StreamInfo audio = video_stream(7);
  audio.kind = rtc::MediaKind::Audio;
  p.bind_local_stream(audio);
  p.bind_local_stream(video_stream(1));
  for (uint16_t s = 0; s < 20; ++s)
    p.handle_write(ChainMessage::of_rtp(kT0, rtp_packet(1, s, 0, 1200)));
  auto left = run(p, kT0 + 20ms);
  const size_t before = left.size();
  ASSERT_LT(before, 5u);
  auto resend = ChainMessage::of_rtp(kT0 + 20ms, rtp_packet(1, 900, 0, 1200));
  resend.attributes.retransmission = true;
  p.handle_write(std::move(resend));
  p.handle_write(ChainMessage::of_rtp(kT0 + 20ms, rtp_packet(7, 500, 0, 200)));
  for (const auto& l : run(p, kT0 + 1s))
    left.push_back(l);
  ASSERT_EQ(left.size(), 22u);
  EXPECT_EQ(left[before].first, 500);      // sound first
  EXPECT_EQ(left[before + 1].first, 900);  // then the resend
  for (size_t i = before + 2; i < left.size(); ++i)
    EXPECT_EQ(left[i].first, i - 2);  // then the picture, in order
}

TEST(Pacer, DrainsAQueueThatWouldWaitLongerThanItsLimit) {
  // At 96,960 bit/s each 1,212-byte packet takes 100 ms: 100 packets would take 10 s, and with a
  // 1 s limit they have all left within about 1 s. Five packets fit in the limit and still leave
  // at the pacing rate.
  for (const auto& [count, limit_ms, within_ms] :
       {std::tuple{100, 1000, 1050}, std::tuple{5, 1000, 520}}) {
    Pacer p({.initial_rate = 96'960,
             .queue_limit = 200,
             .pacing_factor = 1.0,
             .tick = 5ms,
             .queue_time_limit = std::chrono::milliseconds(limit_ms),
             .burst_interval = 0ms});
    for (int s = 0; s < count; ++s)
      p.handle_write(ChainMessage::of_rtp(kT0, rtp_packet(1, static_cast<uint16_t>(s), 0, 1200)));
    auto left = run(p, kT0 + 20s);
    ASSERT_EQ(left.size(), static_cast<size_t>(count));
    EXPECT_LE(left.back().second, kT0 + std::chrono::milliseconds(within_ms)) << count;
    if (count == 5) {
      EXPECT_GE(left.back().second, kT0 + 390ms);
    }
  }
}

}  // namespace
}  // namespace kestrovan::webrtc
