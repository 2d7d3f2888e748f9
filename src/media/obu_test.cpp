#include "media/obu.h"

#include <gtest/gtest.h>

namespace kestrovan::media {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(ObuSplit, FindsEachObuWithItsOffsets) {
  // 12 00: temporal delimiter, size 0.
  // 0a 02 aa bb: sequence header, size 2.
  // 36 11 81 01 <129 bytes>: frame OBU with an extension byte (0x11) and a two-byte size (129).
  Bytes bytes = {0x12, 0x00, 0x0a, 0x02, 0xaa, 0xbb, 0x36, 0x11, 0x81, 0x01};
  bytes.resize(bytes.size() + 129, 0x55);
  const auto obus = split_av1_obus(bytes);
  ASSERT_TRUE(obus);
  const std::vector<ObuSpan> want = {
      {.start = 0, .end = 2, .payload = 2, .obu_type = 2},
      {.start = 2, .end = 6, .payload = 4, .obu_type = 1},
      {.start = 6, .end = 139, .payload = 10, .obu_type = 6},
  };
  EXPECT_EQ(*obus, want);
  EXPECT_EQ(split_av1_obus({})->size(), 0u);
}

TEST(ObuSplit, RefusesMalformedBuffers) {
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"forbidden bit", {0x92, 0x00}},
      {"no size field", {0x10, 0x00}},
      {"size of 9 continued bytes", {0x32, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}},
      {"size past the end", {0x32, 0x03, 0x00, 0x00}},
      {"size field cut off", {0x32, 0x80}},
      {"header alone", {0x12}},
      {"extension byte alone", {0x36, 0x11}},
      {"good OBU then garbage", {0x12, 0x00, 0x10}},
      {"huge size", {0x32, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}},
  };
  for (const Case& c : cases)
    EXPECT_FALSE(split_av1_obus(c.bytes)) << c.name;
}

const Bytes kTemporalDelimiter = {0x12, 0x00};
const Bytes kSequenceHeader = {0x0a, 0x03, 0x01, 0x02, 0x03};
const Bytes kFrame = {0x32, 0x02, 0x10, 0x20};

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ObuStreamCheck, KeyframesGetTheLastSequenceHeader) {
  std::optional<Bytes> saved;

  Bytes first = kFrame;
  auto r = check_av1_obu_stream(saved, first, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "a keyframe without a sequence header, and none seen before");

  Bytes with_header = join({kTemporalDelimiter, kSequenceHeader, kFrame});
  r = check_av1_obu_stream(saved, with_header, true);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(saved, kSequenceHeader);

  Bytes inter = join({kTemporalDelimiter, kFrame});
  const Bytes inter_before = inter;
  r = check_av1_obu_stream(saved, inter, false);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(inter, inter_before);

  Bytes key = join({kTemporalDelimiter, kFrame});
  r = check_av1_obu_stream(saved, key, true);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(key, join({kTemporalDelimiter, kSequenceHeader, kFrame}));

  Bytes bare_key = kFrame;
  r = check_av1_obu_stream(saved, bare_key, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(bare_key, join({kSequenceHeader, kFrame}));

  // A newer sequence header replaces the saved one.
  const Bytes newer = {0x0a, 0x01, 0x09};
  Bytes update = join({newer, kFrame});
  ASSERT_TRUE(check_av1_obu_stream(saved, update, false));
  EXPECT_EQ(saved, newer);

  Bytes garbage = {0x92, 0x00};
  r = check_av1_obu_stream(saved, garbage, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "not a low-overhead AV1 bitstream (OBUs with sizes)");
}

}  // namespace
}  // namespace kestrovan::media
