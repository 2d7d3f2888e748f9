// The RTCP we write, decoded by a real dissector: every kind goes into a capture file as one UDP
// datagram, tshark (Debian's Wireshark) decodes it as RTCP, and the fields it shows must be the
// ones we wrote. RTP packets go the same way through its RTP dissector.
#include <gtest/gtest.h>

#include "rtc/rtcp_packet.h"
#include "rtc/rtp_packet.h"
#include "rtc/testing/tshark_test_support.h"

namespace kestrovan::rtc {
namespace {

using testing::decode;
using testing::tshark_available;

using V = std::vector<std::string>;

TEST(RtcpTshark, TsharkDecodesEveryKindWeWriteWithOurFields) {
  if (!tshark_available()) {
    if (std::getenv("CI"))
      FAIL() << "tshark missing: run tools/install-test-peers";
    GTEST_SKIP() << "tshark missing";
  }
  using S = TransportFeedback::Status;
  const std::vector<std::vector<RtcpPacket>> frames = {
      // 1: SR + SDES, the compound a sender sends.
      {SenderReport{0x11111111,
                    0x0000000100008000,
                    90000,
                    10,
                    12000,
                    {{0x22222222, 64, 3, 70000, 31, 0x00010000, 65536}},
                    {}},
       SourceDescription{{{0x11111111, {{kSdesCname, "kestrovan"}}}}}},
      // 2: RR + NACK + PLI, what a receiver sends.
      {ReceiverReport{0x33333333, {{0x11111111, 0, 0, 5, 6, 7, 8}}, {}},
       GenericNack{0x33333333, 0x11111111, {{100, 0x8001}}},
       PictureLossIndication{0x33333333, 0x11111111}},
      // 3: FIR.
      {FullIntraRequest{0x33333333, 0, {{0x11111111, 9}}}},
      // 4: REMB.
      {ReceiverEstimatedMaxBitrate{0x33333333, 1'000'000, {0x11111111}}},
      // 5: transport-wide feedback: 3 statuses, one lost.
      {TransportFeedback{0x33333333,
                         0x11111111,
                         1000,
                         77,
                         4,
                         {{S::SmallDelta, 8}, {S::NotReceived, 0}, {S::LargeDelta, -4}}}},
      // 6: BYE with a reason.
      {Goodbye{{0x11111111}, "bye"}},
  };
  std::vector<Bytes> datagrams;
  for (const auto& f : frames)
    datagrams.push_back(serialize_rtcp_compound(f));
  const V fields = {"rtcp.pt",
                    "rtcp.senderssrc",
                    "rtcp.mediassrc",
                    "rtcp.timestamp.ntp.msw",
                    "rtcp.timestamp.ntp.lsw",
                    "rtcp.timestamp.rtp",
                    "rtcp.sender.packetcount",
                    "rtcp.sender.octetcount",
                    "rtcp.ssrc.identifier",
                    "rtcp.ssrc.fraction",
                    "rtcp.ssrc.cum_nr",
                    "rtcp.ssrc.ext_high",
                    "rtcp.ssrc.jitter",
                    "rtcp.ssrc.lsr",
                    "rtcp.ssrc.dlsr",
                    "rtcp.sdes.type",
                    "rtcp.sdes.text",
                    "rtcp.rtpfb.fmt",
                    "rtcp.psfb.fmt",
                    "rtcp.rtpfb.nack_pid",
                    "rtcp.rtpfb.nack_blp",
                    "rtcp.psfb.fir.fci.ssrc",
                    "rtcp.psfb.fir.fci.csn",
                    "rtcp.psfb.remb.fci.number_ssrcs",
                    "rtcp.psfb.remb.fci.br_exp",
                    "rtcp.psfb.remb.fci.br_mantissa",
                    "rtcp.psfb.remb.fci.ssrc",
                    "rtcp.rtpfb.transportcc.baseseq",
                    "rtcp.rtpfb.transportcc.statuscount",
                    "rtcp.rtpfb.transportcc.reftime",
                    "rtcp.rtpfb.transportcc.pktcount",
                    "rtcp.rtpfb.transportcc.pktchunk",
                    "rtcp.rtpfb.transportcc.recv_delta",
                    "rtcp.length_check"};
  auto d = decode(datagrams, fields, "rtcp");
  ASSERT_EQ(d.size(), frames.size()) << "tshark decoded no frames";
  for (const auto& [frame, values] : d)
    EXPECT_EQ(values.at("rtcp.length_check"), V{"1"}) << "frame " << frame << ": lengths disagree";

  EXPECT_EQ(d[1]["rtcp.pt"], (V{"200", "202"}));
  EXPECT_EQ(d[1]["rtcp.senderssrc"], V{"0x11111111"});
  EXPECT_EQ(d[1]["rtcp.timestamp.ntp.msw"], V{"1"});
  EXPECT_EQ(d[1]["rtcp.timestamp.ntp.lsw"], V{"32768"});
  EXPECT_EQ(d[1]["rtcp.timestamp.rtp"], V{"90000"});
  EXPECT_EQ(d[1]["rtcp.sender.packetcount"], V{"10"});
  EXPECT_EQ(d[1]["rtcp.sender.octetcount"], V{"12000"});
  EXPECT_EQ(d[1]["rtcp.ssrc.identifier"], (V{"0x22222222", "0x11111111"}));
  EXPECT_EQ(d[1]["rtcp.ssrc.fraction"], V{"64"});
  EXPECT_EQ(d[1]["rtcp.ssrc.cum_nr"], V{"3"});
  EXPECT_EQ(d[1]["rtcp.ssrc.ext_high"], V{"70000"});
  EXPECT_EQ(d[1]["rtcp.ssrc.jitter"], V{"31"});
  EXPECT_EQ(d[1]["rtcp.ssrc.lsr"], V{"65536"});
  EXPECT_EQ(d[1]["rtcp.ssrc.dlsr"], V{"65536"});
  EXPECT_EQ(d[1]["rtcp.sdes.type"], (V{"1", "0"}));
  EXPECT_EQ(d[1]["rtcp.sdes.text"], V{"kestrovan"});

  EXPECT_EQ(d[2]["rtcp.pt"], (V{"201", "205", "206"}));
  EXPECT_EQ(d[2]["rtcp.rtpfb.fmt"], V{"1"});
  EXPECT_EQ(d[2]["rtcp.psfb.fmt"], V{"1"});
  // tshark lists every lost packet the pair names: the PID and one per bitmask bit.
  EXPECT_EQ(d[2]["rtcp.rtpfb.nack_pid"], (V{"100", "101", "116"}));
  EXPECT_EQ(d[2]["rtcp.rtpfb.nack_blp"], V{"0x8001"});
  EXPECT_EQ(d[2]["rtcp.mediassrc"], (V{"0x11111111", "0x11111111"}));

  EXPECT_EQ(d[3]["rtcp.psfb.fmt"], V{"4"});
  EXPECT_EQ(d[3]["rtcp.psfb.fir.fci.ssrc"], V{"0x11111111"});
  EXPECT_EQ(d[3]["rtcp.psfb.fir.fci.csn"], V{"9"});

  EXPECT_EQ(d[4]["rtcp.psfb.fmt"], V{"15"});
  EXPECT_EQ(d[4]["rtcp.psfb.remb.fci.number_ssrcs"], V{"1"});
  EXPECT_EQ(d[4]["rtcp.psfb.remb.fci.br_exp"], V{"2"});  // 250000 << 2 = 1,000,000
  EXPECT_EQ(d[4]["rtcp.psfb.remb.fci.br_mantissa"], V{"250000"});
  EXPECT_EQ(d[4]["rtcp.psfb.remb.fci.ssrc"], V{"0x11111111"});

  EXPECT_EQ(d[5]["rtcp.rtpfb.fmt"], V{"15"});
  EXPECT_EQ(d[5]["rtcp.rtpfb.transportcc.baseseq"], V{"1000"});
  EXPECT_EQ(d[5]["rtcp.rtpfb.transportcc.statuscount"], V{"3"});
  EXPECT_EQ(d[5]["rtcp.rtpfb.transportcc.reftime"], V{"77"});
  EXPECT_EQ(d[5]["rtcp.rtpfb.transportcc.pktcount"], V{"4"});
  EXPECT_EQ(d[5]["rtcp.rtpfb.transportcc.pktchunk"], V{"53760"});  // 2-bit vector: SD NR LD
  EXPECT_EQ(d[5]["rtcp.rtpfb.transportcc.recv_delta"], (V{"0x08", "0xfffc"}));

  EXPECT_EQ(d[6]["rtcp.pt"], V{"203"});
  EXPECT_EQ(d[6]["rtcp.ssrc.identifier"], V{"0x11111111"});
  EXPECT_EQ(d[6]["rtcp.sdes.text"], V{"bye"});  // tshark shows the reason in the SDES text field
}

TEST(RtcpTshark, TsharkDecodesOurRtpHeaderExtensions) {
  if (!tshark_available())
    GTEST_SKIP() << "tshark missing";
  RtpPacket one_byte;
  one_byte.header = {true, 98, 4242, 90000, 0x11111111, {}, {{3, {std::byte{0}, std::byte{42}}}}};
  one_byte.payload = Bytes(20, std::byte{0x55});
  RtpPacket two_byte = one_byte;
  two_byte.header.extensions = {{20, {std::byte{7}}}, {21, {}}};
  auto d = decode({one_byte.serialize(), two_byte.serialize()},
                  {"rtp.seq", "rtp.timestamp", "rtp.ssrc", "rtp.marker", "rtp.p_type",
                   "rtp.ext.profile", "rtp.ext.rfc5285.id", "rtp.ext.rfc5285.len"},
                  "rtp");
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[1]["rtp.seq"], V{"4242"});
  EXPECT_EQ(d[1]["rtp.timestamp"], V{"90000"});
  EXPECT_EQ(d[1]["rtp.ssrc"], V{"0x11111111"});
  EXPECT_EQ(d[1]["rtp.marker"], V{"1"});
  EXPECT_EQ(d[1]["rtp.p_type"], V{"98"});
  EXPECT_EQ(d[1]["rtp.ext.profile"], V{"0xbede"});
  EXPECT_EQ(d[1]["rtp.ext.rfc5285.id"], V{"3"});
  EXPECT_EQ(d[1]["rtp.ext.rfc5285.len"], V{"2"});
  EXPECT_EQ(d[2]["rtp.ext.profile"], V{"0x1000"});
  EXPECT_EQ(d[2]["rtp.ext.rfc5285.id"], (V{"20", "21"}));
  EXPECT_EQ(d[2]["rtp.ext.rfc5285.len"], (V{"1", "0"}));
}

}  // namespace
}  // namespace kestrovan::rtc
