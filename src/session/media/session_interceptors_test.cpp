#include "session/media/session_interceptors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "session/media/media_caps.h"
#include "session/media/rtcp_feedback.h"

namespace kestrovan::session {
namespace {

using rtc::MediaKind;
using webrtc::ChainMessage;

const SteadyTime kT0{std::chrono::seconds(10)};

ChainMessage with_estimate(std::optional<double> estimate) {
  auto m = ChainMessage::of_rtcp(kT0, {rtc::ReceiverReport{1, {}, {}}});
  m.attributes.bitrate_estimate = estimate;
  return m;
}

TEST(EstimateTap, PublishesFiniteEstimatesAboveZeroWhileWatched) {
  struct Case {
    std::optional<double> estimate;
    std::optional<uint32_t> stored;  // none: the cell is left alone
  } cases[] = {
      {std::nullopt, std::nullopt},
      {0.0, std::nullopt},
      {-1.0, std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {1'234'567.9, 1'234'567},
      {5e9, 4'294'967'295u},
      {0.5, 0},
  };
  for (const auto& c : cases) {
    auto cell = LinkEstimateCell::make();
    int wakes = 0;
    auto watch = cell->watch([&] { ++wakes; });
    EstimateTap tap(cell);
    tap.handle_read(with_estimate(c.estimate));
    ASSERT_TRUE(tap.poll_read().has_value());  // passed on unchanged in every case
    const auto r = cell->read();
    if (c.stored) {
      EXPECT_EQ(r.bitrate, *c.stored);
      EXPECT_EQ(r.version, 1u);
      EXPECT_EQ(wakes, 1);
    } else {
      EXPECT_EQ(r.bitrate, kStartBitrate);
      EXPECT_EQ(r.version, 0u);
      EXPECT_EQ(wakes, 0);
    }
  }
  // Nobody watching: nothing is written.
  auto cell = LinkEstimateCell::make();
  EstimateTap tap(cell);
  tap.handle_read(with_estimate(700'000));
  EXPECT_EQ(cell->read().version, 0u);
  {
    auto watch = cell->watch();
    tap.handle_read(with_estimate(700'000));
  }
  tap.handle_read(with_estimate(800'000));
  EXPECT_EQ(cell->read().bitrate, 700'000u);
  EXPECT_EQ(cell->read().version, 1u);
}

TEST(LinkEstimateCell, AWatcherOnAnotherThreadSeesEveryVersion) {
  auto cell = LinkEstimateCell::make();
  std::mutex m;
  std::condition_variable cv;
  uint64_t seen = 0;
  auto watch = cell->watch([&] {
    std::lock_guard lock(m);
    cv.notify_all();
  });
  std::thread writer([&] {
    for (uint32_t i = 1; i <= 1000; ++i)
      cell->publish(i);
  });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return (seen = cell->read().version) == 1000; });
  }
  writer.join();
  EXPECT_EQ(seen, 1000u);
  EXPECT_EQ(watch.read().bitrate, 1000u);
}

TEST(RtcpFeedbackForwarder, OnlyKeyframeRequestsReachTheSession) {
  RtcpFeedbackForwarder f;
  const rtc::RtcpPacket rr = rtc::ReceiverReport{1, {}, {}};
  const rtc::RtcpPacket nack = rtc::GenericNack{1, 2, {{5, 0}}};
  const rtc::RtcpPacket pli = rtc::PictureLossIndication{1, 2};
  const rtc::RtcpPacket fir = rtc::FullIntraRequest{1, 0, {{2, 1}}};
  struct Case {
    rtc::RtcpBatch in;
    std::optional<rtc::RtcpBatch> out;
  } cases[] = {
      {{rr, nack}, std::nullopt},
      {{rr, pli}, rtc::RtcpBatch{pli}},
      {{fir, rr, pli}, rtc::RtcpBatch{fir, pli}},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    f.handle_read(ChainMessage::of_rtcp(kT0, c.in));
    auto out = f.poll_read();
    ASSERT_EQ(out.has_value(), c.out.has_value());
    if (out) {
      EXPECT_EQ(out->rtcp(), *c.out);
    }
  }
  rtc::RtpPacket rtp;
  f.handle_read(ChainMessage::of_rtp(kT0, rtp));
  EXPECT_TRUE(f.poll_read()->is_rtp());
  f.handle_write(ChainMessage::of_rtcp(kT0, {rr}));
  EXPECT_EQ(f.poll_write()->rtcp(), rtc::RtcpBatch{rr});
}

rtc::MediaSetup session_media() {
  rtc::MediaSetup m;
  const std::vector<VideoCodec> codecs = {VideoCodec::Av1{false},
                                          VideoCodec::Vp9{media::ChromaFormat::I420, false}};
  register_session_media(m, codecs);
  return m;
}

TEST(SessionInterceptors, TheChainByPositionAdaptiveOrFixed) {
  const webrtc::DefaultInterceptorSettings defaults{.ntp = webrtc::NtpMapping{}};
  auto adaptive_media = session_media();
  auto adaptive = session_interceptor_registry(adaptive_media, make_nack_filter_pair(),
                                               LinkEstimateCell::make(), defaults);
  EXPECT_EQ(adaptive.positions(), (std::vector<int32_t>{1000, 2000, 2500, 3000, 3500, 3800, 4000,
                                                        7000, 8000, 10000, 11000, 14000}));
  EXPECT_EQ(
      adaptive.build().names(),
      (std::vector<std::string>{"congestion controller", "transport-wide cc sender", "resend tap",
                                "pacer", "estimate tap", "nack filter", "nack responder",
                                "nack generator", "transport-wide cc receiver", "receiver reports",
                                "sender reports", "rtcp feedback forwarder"}));

  auto fixed_media = session_media();
  auto fixed =
      session_interceptor_registry(fixed_media, make_nack_filter_pair(), nullptr, defaults);
  EXPECT_EQ(fixed.positions(),
            (std::vector<int32_t>{2500, 3800, 4000, 7000, 8000, 10000, 11000, 14000}));

  // The codec registry is the same either way: congestion control asks for nothing new.
  EXPECT_EQ(adaptive_media, fixed_media);
  const std::vector<rtc::RtcpFeedback> video_fb = {
      {"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}};
  for (const auto& c : fixed_media.codecs(MediaKind::Video))
    EXPECT_EQ(c.rtcp_feedback, video_fb);
  EXPECT_EQ(fixed_media.codecs(MediaKind::Audio)[0].rtcp_feedback,
            (std::vector<rtc::RtcpFeedback>{{"transport-cc", ""}}));
  std::vector<std::string> video_ext;
  for (const auto& e : fixed_media.header_extensions(MediaKind::Video))
    video_ext.push_back(e.uri);
  EXPECT_EQ(video_ext,
            (std::vector<std::string>{
                "urn:3gpp:video-orientation", "urn:ietf:params:rtp-hdrext:sdes:mid",
                "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id",
                "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id",
                "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"}));
}

TEST(SessionInterceptors, TheEstimatorsSettings) {
  const auto s = session_estimator_settings();
  EXPECT_EQ(s.start_bitrate, 1'000'000);
  EXPECT_EQ(s.min_bitrate, 150'000);
  EXPECT_EQ(s.max_bitrate, 4'000'000);
  const auto p = session_pacer_settings();
  EXPECT_EQ(p.initial_rate, 1'000'000);
  EXPECT_EQ(p.queue_limit, 4096u);
}

}  // namespace
}  // namespace kestrovan::session
