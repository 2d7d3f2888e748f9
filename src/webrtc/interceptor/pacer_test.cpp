#include "webrtc/interceptor/pacer.h"

#include <gtest/gtest.h>

#include "webrtc/interceptor/interceptor_test_support.h"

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
  for (uint16_t s = 0; s < 10; ++s)
    p.handle_write(ChainMessage::of_rtp(kT0, rtp_packet(1, s, 0, 1200)));
  p.handle_write(ChainMessage::of_rtcp(kT0, {rtc::PictureLossIndication{1, 2}}));
  auto left = run(p, kT0 + 1s);
  ASSERT_EQ(left.size(), 10u);
  // The first goes at once with the one tick of credit an idle pacer keeps; then one per 10 ms.
  for (size_t i = 0; i < left.size(); ++i) {
    EXPECT_EQ(left[i].first, i);
    EXPECT_LE(left[i].second, kT0 + std::chrono::milliseconds(10 * i));
    EXPECT_GE(left[i].second, kT0 + std::chrono::milliseconds(10 * i) - 10ms);
  }
  EXPECT_EQ(p.poll_timeout(), std::nullopt);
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

}  // namespace
}  // namespace kestrovan::webrtc
