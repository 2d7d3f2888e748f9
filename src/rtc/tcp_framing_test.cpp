#include "rtc/tcp_framing.h"

#include <gtest/gtest.h>

#include "rtc/testing/stun_test_util.h"

namespace kestrovan::rtc {
namespace {

using testing::hex;

std::vector<Bytes> drain(TcpFrameDecoder& d) {
  std::vector<Bytes> out;
  while (auto f = d.next_frame())
    out.push_back(*f);
  return out;
}

TEST(TcpFraming, TwoFramesInOneReadAndAFrameAcrossReads) {
  TcpFrameDecoder d;
  d.feed(hex("0003 616263 0005 6465666768"));
  EXPECT_EQ(drain(d), (std::vector<Bytes>{hex("616263"), hex("6465666768")}));

  d.feed(hex("0004 01"));
  EXPECT_TRUE(drain(d).empty());
  EXPECT_EQ(d.buffered(), 3u);
  d.feed(hex("020304 00"));
  EXPECT_EQ(drain(d), (std::vector<Bytes>{hex("01020304")}));
  d.feed(hex("01 ff"));
  EXPECT_EQ(drain(d), (std::vector<Bytes>{hex("ff")}));
}

TEST(TcpFraming, ByteAtATimeAndZeroLengthFrames) {
  Bytes payload(300, std::byte{7});
  auto frame = tcp_frame_encode(payload);
  ASSERT_TRUE(frame);
  Bytes stream = hex("0000");
  stream.insert(stream.end(), frame->begin(), frame->end());
  TcpFrameDecoder d;
  for (std::byte b : stream)
    d.feed(ByteSpan(&b, 1));
  EXPECT_EQ(drain(d), (std::vector<Bytes>{payload}));
}

TEST(TcpFraming, EncodeRefusesWhatTheLengthCannotHold) {
  EXPECT_EQ(tcp_frame_encode(hex("abcd")), hex("0002abcd"));
  EXPECT_TRUE(tcp_frame_encode(Bytes(65535)));
  EXPECT_FALSE(tcp_frame_encode(Bytes(65536)));
}

}  // namespace
}  // namespace kestrovan::rtc
