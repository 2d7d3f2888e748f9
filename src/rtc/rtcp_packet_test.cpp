#include "rtc/rtcp_packet.h"

#include <gtest/gtest.h>

#include "rtc/testing/stun_test_util.h"

namespace kestrovan::rtc {
namespace {

using testing::hex;

std::vector<RtcpPacket> one_of_every_kind() {
  using S = TransportFeedback::Status;
  return {
      SenderReport{0x11111111,
                   0x0102030405060708,
                   90000,
                   10,
                   12000,
                   {{0x22222222, 12, -3, 70000, 31, 0x03040506, 65536}},
                   {}},
      ReceiverReport{
          0x22222222,
          {{0x11111111, 255, 0x7FFFFF, 1, 2, 3, 4}, {0x33333333, 0, -0x800000, 5, 6, 7, 8}},
          hex("cafebabe")},
      SourceDescription{{{0x11111111, {{kSdesCname, "abcd"}}},
                         {0x22222222, {{kSdesCname, "xyz"}, {6, "kestrovan"}}},
                         {0x33333333, {}}}},
      Goodbye{{0x11111111, 0x22222222}, "quit"},
      GenericNack{0x22222222, 0x11111111, {{100, 0x8001}, {65535, 0}}},
      PictureLossIndication{0x22222222, 0x11111111},
      FullIntraRequest{0x22222222, 0, {{0x11111111, 7}, {0x44444444, 255}}},
      ReceiverEstimatedMaxBitrate{0x22222222, 1'500'000, {0x11111111}},
      TransportFeedback{0x22222222,
                        0x11111111,
                        65530,
                        -5,
                        9,
                        {{S::SmallDelta, 4},
                         {S::NotReceived, 0},
                         {S::LargeDelta, -200},
                         {S::SmallDelta, 255},
                         {S::LargeDelta, 1000}}},
      UnknownRtcp{kRtcpApp, 3, false, hex("11111111 6e616d65 01020304")},
  };
}

TEST(RtcpPacket, EveryKindRoundTripsInOneCompoundPacket) {
  const auto packets = one_of_every_kind();
  const Bytes wire = serialize_rtcp_compound(packets);
  EXPECT_EQ(wire.size() % 4, 0u);
  auto back = parse_rtcp_compound(wire);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), packets.size());
  for (size_t i = 0; i < packets.size(); ++i)
    EXPECT_EQ((*back)[i], packets[i]) << rtcp_to_string(packets[i]);
  // Writing what was read gives the same bytes.
  EXPECT_EQ(serialize_rtcp_compound(*back), wire);
}

// RR + SDES + REMB + NACK as a browser sends them (fields noted beside the words).
constexpr std::string_view kBrowserCompound =
    "81c90007 00000001"                     // RR, RC=1, 8 words, sender 1
    " 00000002 05000010 0000ffff 00000020"  // block for ssrc 2: 5/256 lost, 16 total, highest 65535
    " 12345678 00010000"                    // jitter 0x20, LSR, DLSR 1 s
    " 81ca0003 00000001 010461626364 0000"  // SDES chunk ssrc 1, CNAME "abcd", end + pad
    " 8fce0005 00000001 00000000 52454d42"  // PSFB FMT 15, REMB
    " 010f4240 00000002"                    // 1 ssrc, exp 3, mantissa 0x34240; ssrc 2
    " 81cd0003 00000001 00000002 00640005";  // RTPFB NACK: PID 100, BLP 0b101

TEST(RtcpPacket, ReadsABrowserCompoundPacket) {
  auto packets = parse_rtcp_compound(hex(kBrowserCompound));
  ASSERT_TRUE(packets);
  ASSERT_EQ(packets->size(), 4u);
  const auto& rr = std::get<ReceiverReport>((*packets)[0]);
  ASSERT_EQ(rr.report_blocks.size(), 1u);
  EXPECT_EQ(rr.report_blocks[0].fraction_lost, 5);
  EXPECT_EQ(rr.report_blocks[0].cumulative_lost, 16);
  EXPECT_EQ(rr.report_blocks[0].last_sender_report, 0x12345678u);
  EXPECT_EQ(rr.report_blocks[0].delay_since_last_sender_report, 65536u);
  EXPECT_EQ(std::get<SourceDescription>((*packets)[1]).chunks[0].items[0].value, "abcd");
  const auto& remb = std::get<ReceiverEstimatedMaxBitrate>((*packets)[2]);
  EXPECT_EQ(remb.bitrate, uint64_t{0x34240} << 3);
  EXPECT_EQ(remb.ssrcs, std::vector<uint32_t>{2});
  const auto& nack = std::get<GenericNack>((*packets)[3]);
  EXPECT_EQ(nack.sequence_numbers(), (std::vector<uint16_t>{100, 101, 103}));
}

TEST(RtcpPacket, NackPairsCoverExactlyTheNumbersAcrossTheWrap) {
  const std::vector<uint16_t> numbers = {65530, 65531, 65535, 0, 9, 10, 30};
  auto nack = GenericNack::from_sequence_numbers(1, 2, numbers);
  // 65530 covers 65531..65546 (65535, 0 and 9 included); 10 is 16 after 65530: also in; 30 not.
  ASSERT_EQ(nack.pairs.size(), 2u);
  EXPECT_EQ(nack.sequence_numbers(), numbers);
}

TEST(RtcpPacket, RembBitrateUsesTheSmallestExponent) {
  struct Case {
    uint64_t bitrate;
    uint64_t read_back;
  };
  const Case cases[] = {{0, 0},
                        {262143, 262143},
                        {262144, 262144},
                        {1'000'001, 1'000'000},
                        {~uint64_t{0}, uint64_t{262143} << 46}};
  for (const auto& c : cases) {
    Bytes wire;
    serialize_rtcp(ReceiverEstimatedMaxBitrate{1, c.bitrate, {}}, wire);
    auto back = parse_rtcp_compound(wire);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::get<ReceiverEstimatedMaxBitrate>((*back)[0]).bitrate, c.read_back) << c.bitrate;
  }
}

TEST(RtcpPacket, TransportFeedbackFromArrivalsKeepsTimesToTheTick) {
  // 20 lost packets (a run-length chunk), then small, large and negative deltas (vector chunks).
  std::vector<std::optional<int64_t>> arrivals(20);
  for (int64_t t : {1'000'000, 1'000'250, 1'100'000, 1'099'000, 1'099'500})
    arrivals.push_back(t);
  arrivals.push_back(std::nullopt);
  arrivals.push_back(1'200'000);
  auto fb = TransportFeedback::from_arrivals(1, 2, 65500, 3, arrivals);
  ASSERT_TRUE(fb);
  EXPECT_EQ(fb->reference_time, 15);  // 1 s / 64 ms
  EXPECT_EQ(fb->arrival_micros(), arrivals);

  Bytes wire;
  serialize_rtcp(*fb, wire);
  auto back = parse_rtcp_compound(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<TransportFeedback>((*back)[0]), *fb);

  // A gap that needs more than 16 bits of ticks cannot be one feedback.
  std::vector<std::optional<int64_t>> far = {0, 10'000'000};
  EXPECT_FALSE(TransportFeedback::from_arrivals(1, 2, 0, 0, far));
}

TEST(RtcpPacket, TransportFeedbackChunksCoverLongRunsAndOneBitVectors) {
  using S = TransportFeedback::Status;
  // Fourteen alternating small deltas and losses fit one 1-bit status vector chunk:
  // T=1, S=0, symbols 10101010101010 -> 0xAAAA.
  TransportFeedback alternating{1, 2, 0, 0, 0, {}};
  for (int k = 0; k < 14; ++k)
    alternating.packets.push_back(k % 2 == 0 ? TransportFeedback::PacketStatus{S::SmallDelta, 1}
                                             : TransportFeedback::PacketStatus{});
  Bytes wire;
  serialize_rtcp(alternating, wire);
  ASSERT_GE(wire.size(), 22u);
  EXPECT_EQ(wire[20], std::byte{0xAA});
  EXPECT_EQ(wire[21], std::byte{0xAA});
  auto back = parse_rtcp_compound(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<TransportFeedback>((*back)[0]), alternating);

  // A loss longer than one run-length chunk holds (8191) takes several.
  std::vector<std::optional<int64_t>> arrivals(9000);
  arrivals.push_back(5'000'000);
  auto long_loss = TransportFeedback::from_arrivals(1, 2, 7, 0, arrivals);
  ASSERT_TRUE(long_loss);
  wire.clear();
  serialize_rtcp(*long_loss, wire);
  back = parse_rtcp_compound(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<TransportFeedback>((*back)[0]).arrival_micros(), arrivals);
}

TEST(RtcpPacket, KeepsUnreadKindsWholeAndStripsPadding) {
  // XR (207) with padding: kept with its padding; an RR with padding: read without it.
  const Bytes xr = hex("a0cf0002 00000001 00000004");
  auto packets = parse_rtcp_compound(xr);
  ASSERT_TRUE(packets);
  const auto& unknown = std::get<UnknownRtcp>((*packets)[0]);
  EXPECT_EQ(unknown.packet_type, 207);
  EXPECT_TRUE(unknown.padding);
  EXPECT_EQ(serialize_rtcp_compound(*packets), xr);

  auto rr = parse_rtcp_compound(hex("a0c90002 00000001 00000004"));
  ASSERT_TRUE(rr);
  EXPECT_EQ(std::get<ReceiverReport>((*rr)[0]), (ReceiverReport{1, {}, {}}));
}

TEST(RtcpPacket, RefusesMalformedCompoundPackets) {
  struct Case {
    const char* name;
    std::string_view bytes;
  };
  const Case cases[] = {
      {"empty", ""},
      {"header cut", "80c9"},
      {"version 1", "40c90001 00000001"},
      {"length past the end", "80c90002 00000001"},
      {"second packet cut", "80c90001 00000001 80c9"},
      {"report block past the body", "81c90001 00000001"},
      {"padding count 0", "a0c90001 00000000"},
      {"padding past the body", "a0c90001 00000009"},
      {"SDES item past the chunk", "81ca0002 00000001 01090000"},
      {"SDES without end of items", "81ca0001 00000001"},
      {"NACK without media SSRC", "81cd0001 00000001"},
      {"FIR entry cut", "84ce0003 00000001 00000000 00000002"},
      {"REMB ssrc list cut", "8fce0004 00000001 00000000 52454d42 02000001"},
      {"REMB bitrate past 64 bits", "8fce0004 00000001 00000000 52454d42 00ffffff"},
      {"TWCC statuses without chunks", "8fcd0004 00000001 00000002 00000005 00000000"},
      {"TWCC reserved symbol", "8fcd0005 00000001 00000002 00000001 00000000 60010000"},
      {"TWCC delta missing", "afcd0005 00000001 00000002 00000001 00000000 20010002"},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(parse_rtcp_compound(hex(c.bytes))) << c.name;
}

TEST(RtcpPacket, KeyframeRequestsArePliAndFir) {
  for (const auto& p : one_of_every_kind()) {
    const bool expected = std::holds_alternative<PictureLossIndication>(p) ||
                          std::holds_alternative<FullIntraRequest>(p);
    EXPECT_EQ(is_keyframe_request(p), expected) << rtcp_to_string(p);
  }
}

}  // namespace
}  // namespace kestrovan::rtc
