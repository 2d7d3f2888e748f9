#include "state/toml_reader.h"

#include <gtest/gtest.h>

#include "state/toml_numbers.h"

namespace kestrovan::state::toml {
namespace {

std::string_view at(std::string_view text, Span span) {
  return text.substr(span.start, span.end - span.start);
}

TEST(TomlReader, KeepsSpansAndOrdersEntriesByKeyBytes) {
  std::string_view text =
      "zeta = 1\n[b]\n\"quoted key\" = 'v'\n[[b.list]]\nx = [1, {y = 2}]\nAlpha = 0x_1\n";
  auto parsed = parse(text);
  ASSERT_FALSE(parsed.ok());                       // 0x_1 is not a number
  EXPECT_EQ(at(text, *parsed.error().span), "x");  // "0" was read; the line must end there

  text =
      "zeta = 1\nAlpha = 0xff\n_ = -1_5\n[b]\n\"quoted key\" = 'v'\n[[b.list]]\nx = [1, {y = 2}]\n";
  parsed = parse(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error().render();
  const Value& root = parsed.value();
  ASSERT_EQ(root.entries.size(), 4u);
  EXPECT_EQ(root.entries[0].key, "Alpha");  // 'A' < '_' < 'b' < 'z' in byte order
  EXPECT_EQ(root.entries[1].key, "_");
  EXPECT_EQ(root.entries[2].key, "b");
  EXPECT_EQ(root.entries[3].key, "zeta");
  const Value& alpha = root.entries[0].value;
  EXPECT_EQ(alpha.kind, Kind::Integer);
  EXPECT_EQ(alpha.text, "ff");
  EXPECT_EQ(alpha.radix, 16);
  EXPECT_EQ(at(text, alpha.span), "0xff");
  EXPECT_EQ(at(text, root.entries[0].key_span), "Alpha");
  const Entry* b = root.find("b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(at(text, b->value.span), "[b]");
  const Entry* quoted = b->value.find("quoted key");
  ASSERT_NE(quoted, nullptr);
  EXPECT_EQ(at(text, quoted->key_span), "\"quoted key\"");
  EXPECT_EQ(at(text, quoted->value.span), "'v'");
  const Value& list = b->value.find("list")->value;
  ASSERT_EQ(list.elements.size(), 1u);
  EXPECT_EQ(at(text, list.elements[0].span), "[[b.list]]");
  const Value& x = list.elements[0].find("x")->value;
  EXPECT_EQ(at(text, x.span), "[1, {y = 2}]");
  EXPECT_EQ(at(text, x.elements[1].span), "{y = 2}");
  auto minus = to_integer(root.entries[1].value);
  ASSERT_TRUE(minus);
  EXPECT_EQ(minus->decimal(), "-15");
}

TEST(TomlReader, IntegersBeyond64BitsReachTheConsumer) {
  auto parsed = parse(
      "a = 18446744073709551615\nb = 18446744073709551616\nc = "
      "-170141183460469231731687303715884105728\n"
      "d = 99999999999999999999999999999999999999999\n");
  ASSERT_TRUE(parsed.ok());
  auto a = to_integer(parsed.value().find("a")->value);
  EXPECT_EQ(a->width, Integer::Width::U64);
  EXPECT_EQ(to_integer(parsed.value().find("b")->value)->width, Integer::Width::I128);
  auto c = to_integer(parsed.value().find("c")->value);
  EXPECT_EQ(c->width, Integer::Width::I128);
  EXPECT_EQ(c->decimal(), "-170141183460469231731687303715884105728");
  EXPECT_FALSE(to_integer(parsed.value().find("d")->value));
}

TEST(TomlReader, ReadsTheTomlOnePointOneAdditions) {
  auto parsed = parse(
      "t = {\n  a = 1, # one\n  b = \"\\e\\x41\",\n}\nwhen = 07:32\nat = 1979-05-27T07:32Z\n");
  ASSERT_TRUE(parsed.ok()) << parsed.error().render();
  const Value& t = parsed.value().find("t")->value;
  EXPECT_EQ(t.entries.size(), 2u);
  EXPECT_EQ(t.find("b")->value.text,
            "\x1b"
            "A");
  EXPECT_EQ(parsed.value().find("when")->value.datetime_form, DatetimeForm::LocalTime);
  EXPECT_EQ(parsed.value().find("at")->value.datetime_form, DatetimeForm::OffsetDateTime);
  EXPECT_FALSE(parse("t = {,}\n").ok());
  EXPECT_FALSE(parse("t = {a = 1,,}\n").ok());
  EXPECT_FALSE(parse("t = {a = 1,\n", Grammar::V1_0).ok());
}

TEST(TomlReader, SyntaxErrorsRenderAtTheirPlace) {
  std::string text = "[apps]\nclose_grace_secs = 5\nclose_grace_secs = 6\n";
  auto parsed = parse(text);
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().render(),
            "TOML parse error at line 3, column 1\n"
            "  |\n"
            "3 | close_grace_secs = 6\n"
            "  | ^^^^^^^^^^^^^^^^\n"
            "duplicate key `close_grace_secs`");
  auto eof = parse("a = ");
  ASSERT_FALSE(eof.ok());
  EXPECT_EQ(eof.error().render(),
            "TOML parse error at line 1, column 5\n  |\n1 | a = \n  |     ^\ninvalid value");
}

TEST(TomlReader, RefusesHostileNestingAndBadBytes) {
  std::string deep(kMaxDepth + 1, '[');
  EXPECT_FALSE(parse("a = " + deep).ok());
  std::string ok_depth = "a = " + std::string(kMaxDepth - 2, '[') + std::string(kMaxDepth - 2, ']');
  EXPECT_TRUE(parse(ok_depth).ok()) << parse(ok_depth).error().message;
  std::string long_key = "a";
  for (int i = 0; i < kMaxDepth + 1; ++i)
    long_key += ".a";
  EXPECT_FALSE(parse(long_key + " = 1").ok());
  EXPECT_FALSE(parse("[" + long_key + "]").ok());
  for (std::string_view bad :
       {"a = \"\xc0\x80\"", "a = \"\xed\xa0\x80\"", "a = \"\xf4\x90\x80\x80\"", "# \xff"}) {
    auto r = parse(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "invalid UTF-8");
  }
}

}  // namespace
}  // namespace kestrovan::state::toml
