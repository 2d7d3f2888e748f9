// Two of our connections over a simulated link on a manual clock: the sender's chain is the
// session's (the NACK filter pair, congestion control, the pacer, the estimate tap), the
// viewer's is the same chain as a receiver, and between them runs a link with random loss, an
// optional bottleneck (a rate and a queue that drops at its tail) and 20 ms of delay each way.
// A source sends VP9-shaped pictures at 30 a second, sized by the link estimate as the session
// sets its encoder. Every packet crosses the link as bytes and is parsed again on the far side.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <set>

#include "session/media/media_caps.h"
#include "session/media/rtp_video.h"
#include "session/media/session_interceptors.h"

namespace kestrovan::session {
namespace {

using namespace std::chrono_literals;
using webrtc::ChainMessage;
using webrtc::InterceptorChain;

constexpr uint32_t kVideoSsrc = 0x5151;
constexpr uint8_t kTwccId = 3;
constexpr auto kPropagation = 20ms;
const SteadyTime kT0{std::chrono::seconds(1000)};

webrtc::StreamInfo video_stream() {
  webrtc::StreamInfo info;
  info.ssrc = kVideoSsrc;
  info.kind = rtc::MediaKind::Video;
  info.mid = "0";
  auto vp9 = video_codec_parameters(VideoCodec::Vp9{media::ChromaFormat::I420, false});
  vp9.rtcp_feedback.push_back({"transport-cc", ""});
  info.codecs = {vp9};
  info.header_extensions = {{std::string(rtc::kTransportCcExtensionUri), kTwccId, {}}};
  return info;
}

// One direction of the link.
class Link {
 public:
  struct Settings {
    double loss = 0;                          // random loss before the bottleneck
    std::optional<double> rate;               // bit/s; none: no bottleneck
    std::chrono::milliseconds queue = 300ms;  // the most a packet waits in the bottleneck
  };
  explicit Link(uint32_t seed) : rng_(seed) {}
  Settings settings;

  void send(const ChainMessage& m, SteadyTime now) {
    Bytes bytes = m.is_rtp() ? m.rtp().serialize() : rtc::serialize_rtcp_compound(m.rtcp());
    if (std::uniform_real_distribution<double>(0, 1)(rng_) < settings.loss) {
      if (m.is_rtp())
        lost_.push_back(m.rtp().header.sequence_number);
      return;
    }
    SteadyTime leaves = now;
    if (settings.rate) {
      const SteadyTime start = std::max(now, free_at_);
      if (start - now > settings.queue) {
        if (m.is_rtp())
          lost_.push_back(m.rtp().header.sequence_number);
        return;  // tail drop
      }
      free_at_ = start + std::chrono::nanoseconds(static_cast<int64_t>(
                             8e9 * static_cast<double>(bytes.size()) / *settings.rate));
      leaves = free_at_;
    }
    in_flight_.push_back({leaves + kPropagation, std::move(bytes)});
  }

  // Datagrams that arrive by `now`, as messages entering the far chain.
  std::vector<ChainMessage> arrivals(SteadyTime now) {
    std::vector<ChainMessage> out;
    while (!in_flight_.empty() && in_flight_.front().first <= now) {
      const Bytes& b = in_flight_.front().second;
      if (rtc::looks_like_rtcp(b)) {
        auto parsed = rtc::parse_rtcp_compound(b);
        EXPECT_TRUE(parsed.has_value());
        out.push_back(ChainMessage::of_rtcp(now, std::move(*parsed)));
      } else {
        auto parsed = rtc::RtpPacket::parse(b);
        EXPECT_TRUE(parsed.has_value());
        out.push_back(ChainMessage::of_rtp(now, std::move(*parsed)));
      }
      in_flight_.pop_front();
    }
    return out;
  }
  const std::vector<uint16_t>& lost() const { return lost_; }

 private:
  std::mt19937 rng_;
  SteadyTime free_at_{};
  // Arrival times never decrease: the bottleneck keeps order and the delay is fixed.
  std::deque<std::pair<SteadyTime, Bytes>> in_flight_;
  std::vector<uint16_t> lost_;
};

// One of our connections: the session's chain over its own codec registry.
struct Connection {
  explicit Connection(bool sender) {
    auto media_list = std::vector<VideoCodec>{VideoCodec::Vp9{media::ChromaFormat::I420, false}};
    register_session_media(media, media_list);
    chain = session_interceptor_registry(
                media, make_nack_filter_pair(), estimate,
                {.feedback_ssrc = sender ? 0xA0u : 0xB0u, .ntp = webrtc::NtpMapping{kT0, {}}})
                .build();
    if (sender)
      chain.bind_local_stream(video_stream());
    else
      chain.bind_remote_stream(video_stream());
  }
  rtc::MediaSetup media;
  std::shared_ptr<LinkEstimateCell> estimate = LinkEstimateCell::make();
  LinkEstimateCell::Watch watch = estimate->watch();
  InterceptorChain chain;
};

class Simulation {
 public:
  explicit Simulation(uint32_t seed) : forward(seed), back(seed + 1) {}

  Connection sender{true};
  Connection viewer{false};
  Link forward;  // sender to viewer
  Link back;     // viewer to sender, never lossy
  VideoRtpPacketizer packetizer{kT0, std::make_unique<Vp9Payloader>(1), kVideoSsrc, 0, 0, 98};
  SteadyTime now = kT0;
  bool source_on = true;
  // What the encoder makes of the rate it is given: an encoder on a busy machine drops pictures
  // and makes less.
  double encoder_fill = 1.0;
  std::set<uint16_t> sent;      // every sequence number the source made
  std::set<uint16_t> received;  // every one the viewer's tracks got
  uint64_t pictures = 0;

  uint32_t estimate() const { return sender.estimate->read().bitrate; }

  // Runs for `d`, calling `each_100ms` every 100 ms of simulated time.
  template <class F>
  void run(std::chrono::milliseconds d, F&& each_100ms) {
    const SteadyTime end = now + d;
    while (now < end) {
      now += 1ms;
      step();
      if ((now - kT0) % 100ms == 0ms)
        each_100ms();
    }
  }
  void run(std::chrono::milliseconds d) {
    run(d, [] {});
  }

 private:
  void step() {
    for (auto& m : forward.arrivals(now))
      viewer.chain.handle_read(std::move(m));
    for (auto& m : back.arrivals(now))
      sender.chain.handle_read(std::move(m));
    for (auto* c : {&sender.chain, &viewer.chain}) {
      if (auto t = c->poll_timeout(); t && *t <= now)
        c->handle_timeout(now);
    }
    if (source_on && (now - kT0) % 33ms == 0ms)
      send_picture();
    while (auto m = sender.chain.poll_write())
      forward.send(*m, now);
    while (auto m = viewer.chain.poll_write())
      back.send(*m, now);
    while (auto m = viewer.chain.poll_read()) {
      if (m->is_rtp() && m->rtp().header.ssrc == kVideoSsrc)
        received.insert(m->rtp().header.sequence_number);
    }
    while (sender.chain.poll_read()) {
    }
  }

  void send_picture() {
    // The encoder's rate is the estimate; a key frame (every 5 s) is five pictures' worth.
    const bool key = pictures % 150 == 0;
    const size_t size =
        std::max<size_t>(200, static_cast<size_t>(encoder_fill * estimate() / 30 / 8)) *
        (key ? 5 : 1);
    std::vector<uint8_t> picture(size, 0x11);
    picture[0] = key ? 0x82 : 0x86;
    ++pictures;
    auto packets = video_rtp_packetize(packetizer, picture, now);
    ASSERT_TRUE(packets.ok());
    for (auto& p : *packets) {
      sent.insert(p.header.sequence_number);
      sender.chain.handle_write(ChainMessage::of_rtp(now, std::move(p)));
    }
  }
};

TEST(SessionLink, AtFivePercentLossEveryLostVideoPacketIsResentAndReceived) {
  for (uint32_t seed : {26u, 29u, 31u}) {
    SCOPED_TRACE(seed);
    Simulation sim(seed);
    sim.forward.settings.loss = 0.05;
    sim.run(20s);
    sim.source_on = false;
    sim.run(3s);  // the last resends arrive
    ASSERT_GT(sim.forward.lost().size(), 100u);
    // Less than 65,536 were sent from 0 on: the sets of sequence numbers are unambiguous.
    ASSERT_LT(sim.sent.size(), 60000u);
    // A loss shows as a gap below a later packet, so only the packets between the first and the
    // last one received can be asked for (a receiver cannot know of a lost first or last packet).
    std::vector<uint16_t> missing;
    for (uint16_t s : sim.sent) {
      if (s > *sim.received.begin() && s < *sim.received.rbegin() && !sim.received.contains(s))
        missing.push_back(s);
    }
    EXPECT_TRUE(missing.empty()) << missing.size() << " of " << sim.sent.size()
                                 << " packets never arrived, the first " << missing.front();
    EXPECT_LE(sim.sent.size() - sim.received.size(), 2u);
  }
}

TEST(SessionLink, AOneMegabitBottleneckSettlesTheEstimateBetween700And1000Kilobits) {
  Simulation sim(27);
  sim.forward.settings.rate = 1'000'000;
  sim.forward.settings.queue = 300ms;
  std::vector<uint32_t> estimates;
  sim.run(40s, [&] { estimates.push_back(sim.estimate()); });
  // From 20 s on, every reading.
  const auto settled = std::vector<uint32_t>(estimates.begin() + 200, estimates.end());
  const auto [lo, hi] = std::minmax_element(settled.begin(), settled.end());
  EXPECT_GE(*lo, 700'000u);
  EXPECT_LE(*hi, 1'000'000u);
}

TEST(SessionLink, TwentyPercentLossBringsTheEstimateDownAndItRisesOnceTheLossEnds) {
  Simulation sim(28);
  std::vector<uint32_t> all;
  auto sample = [&] { all.push_back(sim.estimate()); };
  sim.run(10s, sample);
  const uint32_t before = sim.estimate();
  sim.forward.settings.loss = 0.20;
  sim.run(5s, sample);
  const uint32_t lowest = sim.estimate();
  EXPECT_LT(lowest, before * 0.7) << "before " << before;
  sim.forward.settings.loss = 0;
  sim.run(20s, sample);
  EXPECT_GT(sim.estimate(), lowest * 1.3) << "lowest " << lowest;
  for (uint32_t e : all) {
    EXPECT_GE(e, 150'000u);
    EXPECT_LE(e, 4'000'000u);
  }
}

// A bottleneck that is lifted again: the estimate learnt the link's capacity while it held, and
// climbs back past it afterwards, also when the encoder makes less than the rate it is given (so
// that what gets through stays below the estimate).
TEST(SessionLink, TheEstimateClimbsBackOnceABottleneckIsLifted) {
  for (double fill : {1.0, 0.8}) {
    SCOPED_TRACE(fill);
    Simulation sim(30);
    sim.encoder_fill = fill;
    sim.run(5s);
    sim.forward.settings.rate = 200'000;
    sim.run(15s);
    const uint32_t limited = sim.estimate();
    EXPECT_LE(limited, 250'000u);
    sim.forward.settings.rate.reset();
    uint32_t highest = 0;
    sim.run(30s, [&] { highest = std::max(highest, sim.estimate()); });
    EXPECT_GE(highest, 1'000'000u) << "under the bottleneck " << limited;
  }
}

TEST(SessionLink, TheEstimateNeverLeavesItsFloorAndCeiling) {
  struct Case {
    const char* what;
    double loss;
    uint32_t bound;  // reached by the end
  } cases[] = {{"a clean fast link climbs to the ceiling", 0.0, 4'000'000},
               {"half the packets lost sinks to the floor", 0.5, 150'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Simulation sim(29);
    sim.forward.settings.loss = c.loss;
    uint32_t lo = UINT32_MAX, hi = 0;
    sim.run(60s, [&] {
      lo = std::min(lo, sim.estimate());
      hi = std::max(hi, sim.estimate());
    });
    EXPECT_GE(lo, 150'000u);
    EXPECT_LE(hi, 4'000'000u);
    EXPECT_EQ(sim.estimate(), c.bound);
  }
}

}  // namespace
}  // namespace kestrovan::session
