#include "base/utf8.h"

#include <gtest/gtest.h>

namespace kestrovan {
namespace {

TEST(Utf8Test, ValidatesWellFormedSequencesOnly) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9", true},          // U+00E9
      {"\xED\x9F\xBF", true},      // U+D7FF, just below the surrogates
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
      {std::string_view("a\0b", 3), true},
      {"\x80", false},                  // a lone continuation byte
      {"\xC3", false},                  // cut short
      {"\xE2\x82", false},              // cut short
      {"\xC0\xAF", false},              // overlong "/"
      {"\xE0\x80\xAF", false},          // overlong
      {"\xF0\x80\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},          // U+D800
      {"\xF4\x90\x80\x80", false},      // U+110000
      {"\xF8\x88\x80\x80\x80", false},  // five-byte lead
      {"\xC3\x28", false},              // bad continuation
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(std::string(c.text));
}

TEST(Utf8Test, AppendsWhatDecodeReadsBack) {
  for (char32_t code :
       {U'\0', U'A', U'\x7F', U'\x80', U'\x7FF', U'\x800', U'\xFFFD', U'\x10000', U'\x10FFFF'}) {
    std::string out;
    append_utf8(out, code);
    auto d = decode_utf8(out, 0);
    ASSERT_TRUE(d) << static_cast<uint32_t>(code);
    EXPECT_EQ(d->code, code);
    EXPECT_EQ(d->length, out.size());
  }
}

TEST(Utf8Test, Utf16RoundTripsAndRefusesUnpairedSurrogates) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a, é, €, 😀
  const auto wide = utf8_to_utf16le(text);
  EXPECT_EQ(wide.size(), 10u);  // three units and one surrogate pair
  EXPECT_EQ(utf16le_to_utf8(wide), text);
  auto odd = wide;
  odd.push_back(std::byte{0x41});  // a trailing odd byte is not a unit
  EXPECT_EQ(utf16le_to_utf8(odd), text);
  const std::byte lone_high[] = {std::byte{0x3d}, std::byte{0xd8}, std::byte{0x41}, std::byte{0}};
  EXPECT_FALSE(utf16le_to_utf8(lone_high));
  const std::byte lone_low[] = {std::byte{0x00}, std::byte{0xdc}};
  EXPECT_FALSE(utf16le_to_utf8(lone_low));
  EXPECT_EQ(utf8_to_utf16le("\xFF").size(), 2u);  // U+FFFD
}

TEST(Utf8Test, CountsCodePointsByTheirFirstBytes) {
  EXPECT_EQ(count_code_points(""), 0u);
  EXPECT_EQ(count_code_points("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 4u);  // a, é, €, 😀
  EXPECT_EQ(count_code_points("\x80\x80"), 0u);  // continuation bytes start nothing
}

TEST(Utf8Test, Utf16UnitsBothWays) {
  EXPECT_EQ(utf8_to_utf16("a\xC3\xA9\xF0\x9F\x98\x80"), std::u16string(u"a\u00e9\xd83d\xde00"));
  EXPECT_EQ(utf8_to_utf16("\xFF"), u"\xfffd");
  EXPECT_EQ(utf16_to_utf8_lossy(u"a\xd83d\xde00"), "a\xF0\x9F\x98\x80");
  // Unpaired halves, alone or in the wrong order, read as U+FFFD each.
  EXPECT_EQ(utf16_to_utf8_lossy(std::u16string(u"\xde00\xd83d", 2)), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8Test, WhiteSpaceIsTheUnicodeProperty) {
  for (char32_t c : {U'\t', U'\r', U' ', U'\x85', U'\xA0', U'\x1680', U'\x2000', U'\x200A',
                     U'\x2028', U'\x202F', U'\x205F', U'\x3000'})
    EXPECT_TRUE(is_white_space(c)) << static_cast<uint32_t>(c);
  for (char32_t c : {U'\x08', U'x', U'\x200B', U'\xFEFF', U'\x180E'})
    EXPECT_FALSE(is_white_space(c)) << static_cast<uint32_t>(c);
}

}  // namespace
}  // namespace kestrovan
