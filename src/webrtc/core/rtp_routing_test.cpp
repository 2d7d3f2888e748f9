#include "webrtc/core/rtp_routing.h"

#include <gtest/gtest.h>

#include <map>

namespace kestrovan::webrtc {
namespace {

constexpr uint8_t kMidId = 4;

rtc::RtpPacket packet(uint32_t ssrc, uint8_t pt, std::optional<std::string> mid = std::nullopt) {
  rtc::RtpPacket p;
  p.header.ssrc = ssrc;
  p.header.payload_type = pt;
  if (mid)
    p.set_extension(kMidId, std::as_bytes(std::span(mid->data(), mid->size())));
  return p;
}

// Video (transceiver 0, mid "0", SSRC 100 announced, VP9 98 and AV1 45) and audio (transceiver 2,
// mid "2", no SSRC announced, Opus 111); both negotiated H264 102.
RtpDemuxer demuxer(std::optional<uint8_t> mid_id = kMidId) {
  RtpDemuxer d;
  d.configure({{0, "0", {100}, {98, 45, 102}}, {2, "2", {}, {111, 102}}}, mid_id);
  return d;
}

TEST(RtpDemuxer, RoutesByMidThenSsrcThenAUniquePayloadType) {
  struct Case {
    const char* name;
    rtc::RtpPacket packet;
    std::optional<DemuxResult> expected;
  } cases[] = {
      {"mid", packet(555, 111, "0"), DemuxResult{0, DemuxRule::Mid}},
      {"mid over the announced ssrc", packet(100, 98, "2"), DemuxResult{2, DemuxRule::Mid}},
      {"announced ssrc", packet(100, 111), DemuxResult{0, DemuxRule::Ssrc}},
      {"unique payload type", packet(777, 111), DemuxResult{2, DemuxRule::PayloadType}},
      {"unique payload type of video", packet(778, 45), DemuxResult{0, DemuxRule::PayloadType}},
      {"payload type of two sections", packet(779, 102), std::nullopt},
      {"unknown ssrc and payload type", packet(780, 100), std::nullopt},
      {"mid of no section", packet(100, 98, "7"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = demuxer();
    EXPECT_EQ(d.route(c.packet), c.expected) << c.name;
  }
  // Without a negotiated MID extension the element is not read.
  auto d = demuxer(std::nullopt);
  EXPECT_EQ(d.route(packet(100, 98, "2")), (DemuxResult{0, DemuxRule::Ssrc}));
}

TEST(RtpDemuxer, WhatAMidOrPayloadTypeTaughtServesTheSsrcAfterwards) {
  auto d = demuxer();
  ASSERT_EQ(d.route(packet(555, 102, "2")), (DemuxResult{2, DemuxRule::Mid}));
  // The browser stops sending the MID; the SSRC is known now, even with an ambiguous type.
  EXPECT_EQ(d.route(packet(555, 102)), (DemuxResult{2, DemuxRule::Ssrc}));
  ASSERT_EQ(d.route(packet(777, 111)), (DemuxResult{2, DemuxRule::PayloadType}));
  EXPECT_EQ(d.route(packet(777, 102)), (DemuxResult{2, DemuxRule::Ssrc}));
  // A renegotiation keeps what was learned for transceivers that still receive, and only those.
  d.configure({{2, "2", {}, {111}}}, kMidId);
  EXPECT_EQ(d.route(packet(555, 102)), (DemuxResult{2, DemuxRule::Ssrc}));
  EXPECT_EQ(d.route(packet(100, 98)), std::nullopt);
  // What it learns is bounded.
  RtpDemuxer bounded;
  bounded.configure({{0, "0", {}, {98}}}, std::nullopt);
  for (uint32_t ssrc = 1; ssrc <= RtpDemuxer::kMaxLearnedSsrcs + 10; ++ssrc)
    ASSERT_TRUE(bounded.route(packet(ssrc, 98)));
  bounded.configure({{0, "0", {}, {}}}, std::nullopt);
  EXPECT_TRUE(bounded.route(packet(1, 98)));
  EXPECT_FALSE(bounded.route(packet(RtpDemuxer::kMaxLearnedSsrcs + 5, 98)));
}

TEST(SplitRtcp, EachPacketGoesToTheTracksItConcerns) {
  // Ours: 1 (video), 2 (audio). Theirs: 10 (video), 20 (audio).
  const std::map<uint32_t, std::string> local{{1, "our-video"}, {2, "our-audio"}};
  const std::map<uint32_t, std::string> remote{{10, "their-video"}, {20, "their-audio"}};
  auto lookup = [](const std::map<uint32_t, std::string>& m) {
    return [&m](uint32_t ssrc) -> const std::string* {
      auto it = m.find(ssrc);
      return it == m.end() ? nullptr : &it->second;
    };
  };
  using Destinations = std::map<std::string, rtc::RtcpBatch>;
  struct Case {
    const char* name;
    rtc::RtcpPacket packet;
    Destinations expected;
    uint64_t unrouted;
  };
  const rtc::SenderReport sr{.ssrc = 10, .report_blocks = {{.ssrc = 2}}};
  const rtc::ReceiverReport rr{20, {{.ssrc = 1}, {.ssrc = 2}, {.ssrc = 99}}, {}};
  const rtc::SourceDescription sdes{{{20, {{1, "cname"}}}}};
  const rtc::Goodbye bye{{10, 20}, "bye"};
  const rtc::GenericNack nack{20, 1, {{5, 0}}};
  const rtc::PictureLossIndication pli{20, 1};
  const rtc::FullIntraRequest fir{20, 0, {{2, 1}}};
  const rtc::ReceiverEstimatedMaxBitrate remb{20, 500'000, {1}};
  const rtc::TransportFeedback twcc{.sender_ssrc = 20, .media_ssrc = 2};
  const rtc::PictureLossIndication stray{20, 99};
  const rtc::UnknownRtcp app{204, 0, false, {}};
  const Case cases[] = {
      {"sender report: the remote track and the reported local one",
       sr,
       {{"their-video", {sr}}, {"our-audio", {sr}}},
       0},
      {"receiver report: the reported local tracks",
       rr,
       {{"our-video", {rr}}, {"our-audio", {rr}}},
       0},
      {"SDES of a remote source", sdes, {{"their-audio", {sdes}}}, 0},
      {"BYE of two remote sources", bye, {{"their-video", {bye}}, {"their-audio", {bye}}}, 0},
      {"NACK about our video", nack, {{"our-video", {nack}}}, 0},
      {"PLI about our video", pli, {{"our-video", {pli}}}, 0},
      {"FIR naming our audio", fir, {{"our-audio", {fir}}}, 0},
      {"REMB", remb, {{"our-video", {remb}}}, 0},
      {"transport-wide feedback", twcc, {{"our-audio", {twcc}}}, 0},
      {"PLI about nobody", stray, {}, 1},
      {"a kind nobody reads", app, {}, 1},
  };
  for (const auto& c : cases) {
    uint64_t unrouted = 0;
    auto got = split_rtcp({c.packet}, lookup(local), lookup(remote), unrouted);
    Destinations as_map;
    for (auto& d : got)
      as_map[d.track_id] = d.packets;
    EXPECT_EQ(as_map, c.expected) << c.name;
    EXPECT_EQ(unrouted, c.unrouted) << c.name;
  }

  // A compound packet: each track gets its packets in order, the first-named track first.
  uint64_t unrouted = 0;
  auto got = split_rtcp({rr, pli, sdes, stray}, lookup(local), lookup(remote), unrouted);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].track_id, "our-video");
  EXPECT_EQ(got[0].packets, (rtc::RtcpBatch{rr, pli}));
  EXPECT_EQ(got[1].track_id, "our-audio");
  EXPECT_EQ(got[2].track_id, "their-audio");
  EXPECT_EQ(unrouted, 1u);
}

}  // namespace
}  // namespace kestrovan::webrtc
