#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/error.h"
#include "base/log.h"
#include "base/result.h"

namespace kestrovan {
namespace {

TEST(ErrorTest, ContextsGoInFrontOfTheChain) {
  try {
    with_context("reading /x/streamer.json", [] { throw Error("permission denied"); });
    FAIL();
  } catch (const Error& e) {
    ASSERT_EQ(e.chain().size(), 2u);
    EXPECT_STREQ(e.what(), "reading /x/streamer.json");
    EXPECT_EQ(e.root_cause(), "permission denied");
    EXPECT_EQ(e.joined(), "reading /x/streamer.json: permission denied");
  }
}

TEST(ErrorTest, ForeignExceptionsBecomeErrors) {
  EXPECT_THROW(with_context("parsing", [] { throw std::runtime_error("bad"); }), Error);
}

TEST(ResultTest, HoldsAValueOrAnError) {
  Result<int, std::string> good = 4;
  Result<int, std::string> bad = Err{std::string("no")};
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(*good, 4);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "no");
}

TEST(ByteReaderTest, ReadsBigAndLittleEndianAndStopsAtTheEnd) {
  const Bytes data = {std::byte{0x01}, std::byte{0x02}, std::byte{0x03}, std::byte{0x04}, std::byte{0x05}};
  ByteReader r(data);
  EXPECT_EQ(r.u16(), 0x0102);
  EXPECT_EQ(r.u16_le(), 0x0403);
  EXPECT_EQ(r.u16(), std::nullopt);  // one byte left
  EXPECT_EQ(r.remaining(), 1u);
  EXPECT_EQ(r.take(2), std::nullopt);
  EXPECT_EQ(r.u8(), 0x05);
  EXPECT_TRUE(r.empty());
}

TEST(ByteWriterTest, WritesAndPatches) {
  Bytes out;
  ByteWriter w(out);
  w.u16(0);
  w.u32(0xA1B2C3D4);
  w.put_u16(0, 0xBEEF);
  ByteReader r(out);
  EXPECT_EQ(r.u16(), 0xBEEF);
  EXPECT_EQ(r.u32(), 0xA1B2C3D4u);
}

TEST(LogTest, BodyHasLevelSpansTargetMessageAndFields) {
  log::Span outer("session", {{"id", 7}});
  log::Span inner("offer");
  log::Record record{log::Level::Info, "kestrovan_streamer::hub", "connected",
                     {{"server", "https://h"}, {"attempt", 2}}, log::current_spans()};
  EXPECT_EQ(log::format_body(record),
            " INFO session{id=7}:offer: kestrovan_streamer::hub: connected server=https://h attempt=2");
}

}  // namespace
}  // namespace kestrovan
