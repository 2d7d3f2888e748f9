// What our interceptors write on the wire, decoded by a real dissector: the NACK generator's
// generic NACK, the transport-wide feedback, and the sender and receiver reports each go into a
// capture file as one datagram, and tshark must show the values the interceptors meant.
#include <gtest/gtest.h>

#include "rtc/testing/tshark_test_support.h"
#include "webrtc/interceptor/testing/interceptor_test_support.h"
#include "webrtc/interceptor/nack_generator.h"
#include "webrtc/interceptor/rtcp_reports.h"
#include "webrtc/interceptor/transport_cc.h"

namespace kestrovan::webrtc {
namespace {

using namespace testing;
using V = std::vector<std::string>;

constexpr uint32_t kLocal = 0x11111111;
constexpr uint32_t kRemote = 0x22222222;

Bytes wire(const std::vector<ChainMessage>& written) {
  EXPECT_EQ(written.size(), 1u);
  return rtc::serialize_rtcp_compound(written.at(0).rtcp());
}

rtc::RtpPacket numbered(uint16_t seq, uint16_t transport_seq) {
  auto p = rtp_packet(kRemote, seq, seq * 3000u);
  const std::byte v[2] = {std::byte(transport_seq >> 8), std::byte(transport_seq & 0xFF)};
  p.set_extension(kTwccId, v);
  return p;
}

TEST(InterceptorTshark, TsharkDecodesOurNackFeedbackAndReportsAsWritten) {
  if (!rtc::testing::tshark_available()) {
    if (std::getenv("CI"))
      FAIL() << "tshark missing: run tools/install-test-peers";
    GTEST_SKIP() << "tshark missing";
  }
  // The far side's video arrives: 1..10 with 4, 5 and 9 lost, 5 ms apart.
  NackGenerator nacks;
  TransportCcReceiver feedback;
  ReceiverReports reports;
  for (Interceptor* i : std::initializer_list<Interceptor*>{&nacks, &feedback, &reports}) {
    i->bind_local_stream(video_stream(kLocal));
    i->bind_remote_stream(video_stream(kRemote));
  }
  for (uint16_t s = 1; s <= 10; ++s) {
    if (s == 4 || s == 5 || s == 9)
      continue;
    const auto at = kT0 + s * 5ms;
    for (Interceptor* i : std::initializer_list<Interceptor*>{&nacks, &feedback, &reports})
      i->handle_read(ChainMessage::of_rtp(at, numbered(s, static_cast<uint16_t>(100 + s))));
  }
  nacks.handle_timeout(kT0 + 105ms);
  feedback.handle_timeout(kT0 + 105ms);
  reports.handle_timeout(kT0 + 1005ms);

  SenderReports sender(
      {.interval = 1s, .ntp = {kT0, platform::SystemTime(std::chrono::seconds(1'700'000'000))}});
  sender.bind_local_stream(video_stream(kLocal));
  for (uint16_t s = 0; s < 4; ++s)
    sender.handle_write(ChainMessage::of_rtp(kT0, rtp_packet(kLocal, s, 0, 500)));
  drain_writes(sender);
  sender.handle_timeout(kT0 + 1s);

  const std::vector<Bytes> datagrams = {wire(drain_writes(nacks)), wire(drain_writes(feedback)),
                                        wire(drain_writes(reports)), wire(drain_writes(sender))};
  auto d = rtc::testing::decode(
      datagrams,
      {"rtcp.pt", "rtcp.rtpfb.fmt", "rtcp.senderssrc", "rtcp.mediassrc", "rtcp.rtpfb.nack_pid",
       "rtcp.rtpfb.transportcc.baseseq", "rtcp.rtpfb.transportcc.statuscount",
       "rtcp.rtpfb.transportcc.pktcount", "rtcp.rtpfb.transportcc.recv_delta",
       "rtcp.ssrc.identifier", "rtcp.ssrc.fraction", "rtcp.ssrc.cum_nr", "rtcp.ssrc.high_seq",
       "rtcp.sender.packetcount", "rtcp.sender.octetcount", "rtcp.timestamp.ntp.msw",
       "rtcp.length_check"},
      "rtcp");
  ASSERT_EQ(d.size(), 4u) << "tshark decoded no frames";
  for (const auto& [frame, values] : d)
    EXPECT_EQ(values.at("rtcp.length_check"), V{"1"}) << "frame " << frame;

  EXPECT_EQ(d[1]["rtcp.pt"], V{"205"});
  EXPECT_EQ(d[1]["rtcp.rtpfb.fmt"], V{"1"});
  EXPECT_EQ(d[1]["rtcp.senderssrc"], V{"0x11111111"});
  EXPECT_EQ(d[1]["rtcp.mediassrc"], V{"0x22222222"});
  EXPECT_EQ(d[1]["rtcp.rtpfb.nack_pid"], (V{"4", "5", "9"}));

  EXPECT_EQ(d[2]["rtcp.rtpfb.fmt"], V{"15"});
  EXPECT_EQ(d[2]["rtcp.rtpfb.transportcc.baseseq"], V{"101"});
  EXPECT_EQ(d[2]["rtcp.rtpfb.transportcc.statuscount"], V{"10"});
  EXPECT_EQ(d[2]["rtcp.rtpfb.transportcc.pktcount"], V{"0"});
  // Seven arrived, 5 ms (20 ticks of 250 µs) apart, the first at the reference time.
  EXPECT_EQ(d[2]["rtcp.rtpfb.transportcc.recv_delta"],
            (V{"0x00", "0x14", "0x14", "0x3c", "0x14", "0x14", "0x28"}));

  EXPECT_EQ(d[3]["rtcp.pt"], V{"201"});
  EXPECT_EQ(d[3]["rtcp.senderssrc"], V{"0x11111111"});
  EXPECT_EQ(d[3]["rtcp.ssrc.identifier"], V{"0x22222222"});
  EXPECT_EQ(d[3]["rtcp.ssrc.fraction"], V{std::to_string(3 * 256 / 10)});
  EXPECT_EQ(d[3]["rtcp.ssrc.cum_nr"], V{"3"});
  EXPECT_EQ(d[3]["rtcp.ssrc.high_seq"], V{"10"});

  EXPECT_EQ(d[4]["rtcp.pt"], V{"200"});
  EXPECT_EQ(d[4]["rtcp.senderssrc"], V{"0x11111111"});
  EXPECT_EQ(d[4]["rtcp.sender.packetcount"], V{"4"});
  EXPECT_EQ(d[4]["rtcp.sender.octetcount"], V{"2000"});
  EXPECT_EQ(d[4]["rtcp.timestamp.ntp.msw"], V{std::to_string(1'700'000'001ULL + 2'208'988'800ULL)});
}

}  // namespace
}  // namespace kestrovan::webrtc
