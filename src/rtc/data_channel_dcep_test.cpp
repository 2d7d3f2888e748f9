#include "rtc/data_channel_dcep.h"

#include <gtest/gtest.h>

namespace kestrovan::rtc {
namespace {

TEST(Dcep, OpenMatchesItsWireLayoutAndRoundTrips) {
  DcepOpen open{DcepChannelType::PartialReliableRexmitUnordered, 256, 3, "input", "json"};
  Bytes wire;
  open.serialize(wire);
  // type 3, channel type 0x81, priority 256, reliability 3, label length 5, protocol length 4.
  const Bytes expected_header = {std::byte{0x03}, std::byte{0x81}, std::byte{0x01}, std::byte{0x00},
                                 std::byte{0},    std::byte{0},    std::byte{0},    std::byte{3},
                                 std::byte{0},    std::byte{5},    std::byte{0},    std::byte{4}};
  ASSERT_EQ(wire.size(), 12u + 9);
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 12), expected_header);
  auto parsed = parse_dcep(wire);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(std::get<DcepOpen>(*parsed), open);
  EXPECT_FALSE(open.ordered());

  Bytes ack;
  DcepAck{}.serialize(ack);
  EXPECT_EQ(ack, Bytes{std::byte{0x02}});
  EXPECT_TRUE(std::holds_alternative<DcepAck>(*parse_dcep(ack)));
}

TEST(Dcep, RefusesMalformedMessages) {
  Bytes good;
  DcepOpen{DcepChannelType::Reliable, 0, 0, "ab", "c"}.serialize(good);
  auto with = [&](size_t at, uint8_t v) {
    Bytes b = good;
    b[at] = std::byte{v};
    return b;
  };
  const Bytes cases[] = {
      {},
      {std::byte{0x02}, std::byte{0x00}},      // ACK with a trailing byte
      {std::byte{0x04}},                       // unknown type
      Bytes(good.begin(), good.begin() + 11),  // short header
      Bytes(good.begin(), good.end() - 1),     // protocol cut short
      [&] {
        Bytes b = good;
        b.push_back(std::byte{0});
        return b;
      }(),            // trailing byte
      with(1, 0x03),  // unknown channel type
      with(9, 0xff),  // label longer than the message
  };
  for (const auto& c : cases)
    EXPECT_FALSE(parse_dcep(c).ok()) << c.size();
}

}  // namespace
}  // namespace kestrovan::rtc
