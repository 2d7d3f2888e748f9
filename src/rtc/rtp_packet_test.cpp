#include "rtc/rtp_packet.h"

#include <gtest/gtest.h>

#include "rtc/testing/stun_test_util.h"

namespace kestrovan::rtc {
namespace {

using testing::hex;

// A video packet as a browser sends it:
//   b0 = 0xb0: V=2, P=1, X=1, CC=0          b1 = 0xe2: M=1, PT=98
//   seq 0x1234, ts 0xdeadbeef, ssrc 0x01020304
//   extension profile 0xbede (one-byte form), 2 words:
//     0x10 0x05        id 1, 1 byte: 05 (video orientation)
//     0x31 0x00 0x2a   id 3, 2 bytes: transport-wide sequence number 42
//     0x00 0x00 0x00   padding
//   payload 0xaa 0xbb, then 3 padding bytes whose last says 3
constexpr std::string_view kBrowserPacket =
    "b0e21234 deadbeef 01020304 bede0002 10053100 2a000000 aabb 000003";

TEST(RtpPacket, ParsesOneByteExtensionsPaddingAndWritesTheSameBytes) {
  const Bytes wire = hex(kBrowserPacket);
  auto view = RtpPacketView::parse(wire);
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->marker());
  EXPECT_EQ(view->payload_type(), 98);
  EXPECT_EQ(view->sequence_number(), 0x1234);
  EXPECT_EQ(view->timestamp(), 0xdeadbeefu);
  EXPECT_EQ(view->ssrc(), 0x01020304u);
  EXPECT_EQ(view->extension_profile(), kOneByteExtensionProfile);
  EXPECT_EQ(view->padding_size(), 3);
  EXPECT_EQ(view->payload().size(), 2u);
  EXPECT_EQ(view->header_size(), 24u);
  auto twcc = view->extension(3);
  ASSERT_TRUE(twcc);
  EXPECT_EQ(Bytes(twcc->begin(), twcc->end()), hex("002a"));
  EXPECT_FALSE(view->extension(2));

  auto packet = RtpPacket::parse(wire);
  ASSERT_TRUE(packet);
  ASSERT_EQ(packet->header.extensions.size(), 2u);
  EXPECT_EQ(packet->header.extensions[0], (RtpExtension{1, hex("05")}));
  EXPECT_EQ(packet->serialized_size(), wire.size());
  EXPECT_EQ(packet->serialize(), wire);
}

TEST(RtpPacket, ChoosesTheExtensionFormThatFitsTheElements) {
  struct Case {
    const char* name;
    std::vector<RtpExtension> extensions;
    std::optional<uint16_t> profile;
  };
  const Case cases[] = {
      {"no elements: no extension header", {}, std::nullopt},
      {"ids 1-14 with 1-16 bytes: one-byte",
       {{1, hex("01")}, {14, Bytes(16)}},
       kOneByteExtensionProfile},
      {"id 15: two-byte", {{15, hex("01")}}, kTwoByteExtensionProfile},
      {"empty data: two-byte", {{2, {}}}, kTwoByteExtensionProfile},
      {"17 bytes: two-byte", {{2, Bytes(17)}}, kTwoByteExtensionProfile},
      {"id 255: two-byte", {{255, hex("0102")}}, kTwoByteExtensionProfile},
  };
  for (const auto& c : cases) {
    RtpPacket p;
    p.header.ssrc = 7;
    p.header.extensions = c.extensions;
    p.payload = hex("0102030405");
    const Bytes wire = p.serialize();
    EXPECT_EQ(wire.size(), p.serialized_size()) << c.name;
    EXPECT_EQ(wire.size() % 4, 5u % 4) << c.name;  // extension block is whole words
    auto view = RtpPacketView::parse(wire);
    ASSERT_TRUE(view) << c.name;
    EXPECT_EQ(view->has_extension(), c.profile.has_value()) << c.name;
    if (c.profile) {
      EXPECT_EQ(view->extension_profile(), *c.profile) << c.name;
    }
    auto back = view->to_packet();
    EXPECT_EQ(back.header.extensions, c.extensions) << c.name;
    EXPECT_EQ(back.payload, p.payload) << c.name;
  }
}

TEST(RtpPacket, KeepsCsrcsTwoByteAppbitsAndForeignExtensionProfiles) {
  RtpPacket p;
  p.header.payload_type = 111;
  p.header.sequence_number = 65535;
  p.header.csrcs = {1, 2, 3};
  p.header.extension_profile = 0x1003;  // two-byte form with appbits 3
  p.set_extension(1, hex("aa"));
  p.set_extension(1, hex("bbcc"));  // replaces
  p.set_extension(9, {});
  auto back = RtpPacket::parse(p.serialize());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
  ASSERT_NE(back->extension(1), nullptr);
  EXPECT_EQ(back->extension(1)->data, hex("bbcc"));
  EXPECT_TRUE(back->remove_extension(9));
  EXPECT_FALSE(back->remove_extension(9));

  RtpPacket foreign;
  foreign.header.extension_profile = 0xABCD;
  foreign.header.raw_extension = hex("01020304");
  auto foreign_back = RtpPacket::parse(foreign.serialize());
  ASSERT_TRUE(foreign_back);
  EXPECT_EQ(*foreign_back, foreign);
}

TEST(RtpPacket, OneByteIdFifteenEndsTheElementsAndIdZeroIsPadding) {
  // Element id 1 (1 byte), then id 15: what follows is not read (RFC 8285 4.2).
  const Bytes wire = hex("90600001 00000001 00000002 bede0001 1001f0ff");
  auto view = RtpPacketView::parse(wire);
  ASSERT_TRUE(view);
  int elements = 0;
  EXPECT_TRUE(view->for_each_extension([&](uint8_t, ByteSpan) { ++elements; }));
  EXPECT_EQ(elements, 1);

  // An id-0 byte is padding whatever its length bits say; the element after it is read.
  auto padded = RtpPacket::parse(hex("90600001 00000001 00000002 bede0001 02100100"));
  ASSERT_TRUE(padded);
  ASSERT_EQ(padded->header.extensions.size(), 1u);
  EXPECT_EQ(padded->header.extensions[0], (RtpExtension{1, hex("01")}));
  EXPECT_EQ(RtpPacket::parse(padded->serialize()), padded);
}

TEST(RtpPacket, RefusesMalformedPackets) {
  struct Case {
    const char* name;
    std::string_view bytes;
  };
  const Case cases[] = {
      {"shorter than the fixed header", "80600001 00000001 000000"},
      {"version 1", "40600001 00000001 00000002"},
      {"CSRC count past the end", "82600001 00000001 00000002 00000003"},
      {"extension header cut", "90600001 00000001 00000002 bede"},
      {"extension length past the end", "90600001 00000001 00000002 bede0002 10010000"},
      {"one-byte element past its block", "90600001 00000001 00000002 bede0001 00002301"},
      {"two-byte element past its block", "90600001 00000001 00000002 10000001 01050102"},
      {"padding count 0", "a0600001 00000001 00000002 aa00"},
      {"padding count past the payload", "a0600001 00000001 00000002 aa05"},
      {"padding bit without bytes", "a0600001 00000001 00000002"},
  };
  for (const auto& c : cases) {
    const Bytes wire = hex(c.bytes);
    EXPECT_FALSE(RtpPacketView::parse(wire)) << c.name;
    EXPECT_FALSE(RtpPacket::parse(wire)) << c.name;
  }
}

TEST(RtpPacket, TellsRtcpFromRtpOnAMuxedPort) {
  EXPECT_TRUE(looks_like_rtcp(hex("80c80006")));   // SR
  EXPECT_TRUE(looks_like_rtcp(hex("81cd0003")));   // RTPFB
  EXPECT_FALSE(looks_like_rtcp(hex("80620001")));  // PT 98
  EXPECT_FALSE(looks_like_rtcp(hex("80e20001")));  // PT 98 with marker
  EXPECT_FALSE(looks_like_rtcp(hex("80")));
}

}  // namespace
}  // namespace kestrovan::rtc
