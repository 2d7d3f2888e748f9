// The shared JSON rules: syntax errors with their positions, scalar forms, nesting limit, string
// escaping, number writing, UUID forms. Messages of real types serve as the fixtures.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "protocol/http_bodies.h"
#include "protocol/hub_messages.h"
#include "protocol/json_map.h"
#include "protocol/json_writer.h"
#include "protocol/testing/read_test_support.h"

namespace kestrovan::protocol {
namespace {

struct ErrorCase {
  const char* text;
  const char* error;
};

TEST(JsonReader, SyntaxErrorsCarryLineAndColumn) {
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"<html>", "expected value at line 1 column 1"},
      {"{\"error\":\"x\"", "EOF while parsing an object at line 1 column 12"},
      {"{\"error\":\"x", "EOF while parsing a string at line 1 column 11"},
      {"{\"error\" \"x\"}", "expected `:` at line 1 column 10"},
      {"{\"error\":\"x\" \"y\"}", "expected `,` or `}` at line 1 column 14"},
      {"{\"error\":\"x\",}", "trailing comma at line 1 column 14"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"error\":nul}", "expected ident at line 1 column 13"},
      {"{\"a\":01}", "invalid number at line 1 column 7"},
      {"{\"error\":\"\\q\"}", "invalid escape at line 1 column 12"},
      {"{\"error\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string "
                               "at line 1 column 12"},
      {"{\"error\":\"\xff\"}", "invalid unicode code point at line 1 column 12"},
      {"{\"error\":\"\\ud800x\"}", "unexpected end of hex escape at line 1 column 17"},
      {"{\"error\":\"\\udc00\"}", "lone leading surrogate in hex escape at line 1 column 16"},
      {"{\"error\":\"x\"} x", "trailing characters at line 1 column 15"},
      {"{\"error\":\"x\"}{}", "trailing characters at line 1 column 14"},
      {"{\"a\":[1,2}", "expected `,` or `]` at line 1 column 10"},
      {"{\"a\":[1,2", "EOF while parsing a list at line 1 column 9"},
      {"{\"a\":[1,]}", "expected value at line 1 column 9"},
      {"\n\n{}", "missing field `error` at line 3 column 2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(de_error_body(c.text)), c.error) << c.text;
  }
}

TEST(JsonReader, StringsDecodeEscapesLikeAReferenceReader) {
  const char* texts[] = {
      R"("plain")",          R"("tab\tquote\"slash\/back\\")", R"("\u00e9\u4e2d")",
      R"("\ud83d\ude00 x")", "\"raw \xc3\xa9\"",               R"("\u0000nul")",
  };
  for (const char* t : texts) {
    std::string body = std::string("{\"error\":") + t + "}";
    auto ours = de_error_body(body);
    ASSERT_TRUE(ours.ok()) << t << ": " << error_of(ours);
    EXPECT_EQ(ours->error, nlohmann::json::parse(t).get<std::string>()) << t;
  }
}

TEST(JsonReader, AcceptsExactlyTheValuesAReferenceReaderAccepts) {
  // Each value sits in a member the record does not know (skipped) and in one it reads as a
  // buffered value (a tagged message's unknown member); both must agree with the reference.
  const char* values[] = {
      "0",      "-0",     "01",       "1.",       ".5",        "-",        "1e",     "1e+",
      "1E5",    "0e0",    "-1.5e-3",  "1.0e+2",   "+1",        "0x10",     "1 2",    "tru",
      "true",   "nulll",  "null",     "[1,]",     "[,1]",      "[]",       "{}",     "{,}",
      "{\"a\"}", "{\"a\":1,}", "[[[]]]", "\"\\u00e9\"", "\"\\uD83D\\uDE00\"", "\"\\x\"",
      "\"a\tb\"", "[1 2]", "{\"a\":{\"b\":[null,true,false,\"\"]}}", "123456789012345678901234567890",
      "1e400",  "\"\\/\"",
  };
  for (const char* value : values) {
    bool reference = nlohmann::json::accept(value);
    bool skipped = de_error_body(std::string(R"({"x":)") + value + R"(,"error":"e"})").ok();
    bool buffered =
        de_server_to_streamer(std::string(R"({"type":"error","message":"m","x":)") + value + "}").ok();
    // A number beyond the double range: the reference refuses it; we skip it unread, but refuse
    // it as a value ("number out of range").
    if (std::string_view(value) == "1e400") {
      EXPECT_FALSE(reference);
      EXPECT_TRUE(skipped);
      EXPECT_FALSE(buffered);
      continue;
    }
    EXPECT_EQ(skipped, reference) << value;
    EXPECT_EQ(buffered, reference) << value;
  }
}

TEST(JsonReader, EscapedStringsStayValidInBufferedMembers) {
  // Short escaped strings are kept by the buffered tree; many of them must not move each other.
  std::string text = R"({"message":"m\u00e9",)";
  for (int i = 0; i < 40; ++i) text += "\"k\\u00" + std::to_string(41 + i % 9) + "\":\"v\\n\",";
  text += R"("type":"error"})";
  auto r = de_server_to_streamer(text);
  ASSERT_TRUE(r.ok()) << error_of(r);
  EXPECT_EQ(std::get<to_streamer::Error>(*r).message, "m\xc3\xa9");
}

TEST(JsonReader, UnknownMembersAreSkippedWhateverTheyHold) {
  auto r = de_error_body(R"({"x":{"a":[1,{"b":null}],"c":"\u0041"},"error":"e","y":[[]],"z":-1.5e3})");
  ASSERT_TRUE(r.ok()) << error_of(r);
  EXPECT_EQ(r->error, "e");
  // A record read from text skips unknown members without the nesting limit.
  std::string deep = "{\"error\":\"e\",\"deep\":" + std::string(2000, '[') + std::string(2000, ']') + "}";
  EXPECT_TRUE(de_error_body(deep).ok());
  // ...but they must still be well-formed.
  EXPECT_EQ(error_of(de_error_body(R"({"x":[1 2],"error":"e"})")),
            "expected `,` or `]` at line 1 column 9");
}

TEST(JsonReader, NestingLimitIs127LevelsInTaggedMessages) {
  // The message object is the first level; the unknown member holds the other 126 (or 127).
  auto ok = json::read_text_as<ServerToStreamer>(R"({"type":"error","message":"m","x":)" +
                                                 std::string(126, '[') + std::string(126, ']') +
                                                 "}");
  EXPECT_TRUE(ok.ok()) << error_of(ok);
  auto too_deep = json::read_text_as<ServerToStreamer>(
      R"({"type":"error","message":"m","x":)" + std::string(127, '[') + std::string(127, ']') +
      "}");
  EXPECT_EQ(error_of(too_deep), "recursion limit exceeded at line 1 column 161");
  // A hostile text deeper than any stack is refused, not overflowed.
  auto hostile = de_server_to_streamer(R"({"type":"error","x":)" + std::string(1'000'000, '['));
  EXPECT_EQ(error_of(hostile), "recursion limit exceeded at line 1 column 147");
  // At the top, an array is the array form whose first element must be the tag.
  EXPECT_EQ(error_of(de_server_to_streamer(std::string(1000, '['))),
            "invalid type: sequence, expected variant identifier at line 1 column 1");
}

TEST(JsonReader, IntegersAreCheckedAgainstTheirWidth) {
  auto request = [](const std::string& value) {
    return de_server_to_streamer(R"({"type":"list_installed_apps","request":)" + value + "}");
  };
  EXPECT_EQ(std::get<to_streamer::ListInstalledApps>(*request("18446744073709551615")).request,
            UINT64_MAX);
  const ErrorCase cases[] = {
      {"-1", "invalid value: integer `-1`, expected u64"},
      {"18446744073709551616",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"1.0", "invalid type: floating point `1.0`, expected u64"},
      {"1e2", "invalid type: floating point `100.0`, expected u64"},
      {"-0", "invalid type: floating point `-0.0`, expected u64"},
      {"\"7\"", "invalid type: string \"7\", expected u64"},
      {"null", "invalid type: null, expected u64"},
      {"true", "invalid type: boolean `true`, expected u64"},
      {"[]", "invalid type: sequence, expected u64"},
      {"{}", "invalid type: map, expected u64"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(request(c.text)), c.error) << c.text;

  // Straight from text the errors carry the position after the value.
  EXPECT_EQ(error_of(de_pairing_started(R"({"code":"1","poll_key":"k","expires_at":"5"})")),
            "invalid type: string \"5\", expected i64 at line 1 column 43");
  EXPECT_EQ(error_of(de_pairing_started(R"({"code":"1","poll_key":"k","expires_at":5.5})")),
            "invalid type: floating point `5.5`, expected i64 at line 1 column 43");
  EXPECT_EQ(error_of(de_diagnostics_receipt(R"({"id":1e999})")),
            "number out of range at line 1 column 11");
  EXPECT_EQ(de_diagnostics_receipt(R"({"id":-1e-999} )").error().message,
            "invalid type: floating point `-0.0`, expected i64 at line 1 column 13");
  EXPECT_EQ(error_of(de_diagnostics_receipt(R"({"id":9223372036854775808})")),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 25");
  EXPECT_EQ(de_diagnostics_receipt(R"({"id":-9223372036854775808})")->id, INT64_MIN);
}

TEST(JsonReader, UuidFormsReadAsOneValueAndWriteLowerCase) {
  const char* forms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",     "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
  };
  for (const char* f : forms) {
    auto r = de_enroll_response(std::string(R"({"streamer_id":")") + f + R"(","token":"t"})");
    ASSERT_TRUE(r.ok()) << f << ": " << error_of(r);
    EXPECT_EQ(r->streamer_id.to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  }
  for (const char* bad : {"67e55044-10b1-426f-9247", "67e55044x10b1-426f-9247-bb680e5fe0c8",
                          "", "67e55044-10b1-426f-9247-bb680e5fe0cg",
                          // A long first group must not write past the 16 bytes.
                          "67e550bbbbbbbbbbbbbbbbbbbb44-10b1-426f-9247-bb680e5fe0c8"}) {
    auto r = de_enroll_response(std::string(R"({"streamer_id":")") + bad + R"(","token":"t"})");
    EXPECT_TRUE(error_of(r).starts_with("UUID parsing failed: ")) << bad << ": " << error_of(r);
  }
  EXPECT_EQ(error_of(de_enroll_response(R"({"streamer_id":5,"token":"t"})")),
            "invalid type: integer `5`, expected a formatted UUID string at line 1 column 16");
}

TEST(JsonWriter, EscapesExactlyTheControlCharactersQuoteAndBackslash) {
  std::string out;
  json::JsonWriter w(out);
  w.string("a\tb\"c\x01\x1f\n\\/\x7f\xc3\xa9\b\f\r");
  EXPECT_EQ(out, "\"a\\tb\\\"c\\u0001\\u001f\\n\\\\/\x7f\xc3\xa9\\b\\f\\r\"");
  // Whatever we write, a reference reader reads back unchanged.
  std::string all;
  for (int c = 0; c < 128; ++c) all.push_back(static_cast<char>(c));
  out.clear();
  json::JsonWriter w2(out);
  w2.string(all);
  EXPECT_EQ(nlohmann::json::parse(out).get<std::string>(), all);
}

TEST(JsonWriter, FloatsTakeTheShortestTextThatReadsBack) {
  struct {
    float value;
    const char* text;
  } const f32_cases[] = {{0.1f, "0.1"},     {1.0f, "1.0"},         {1e-7f, "1e-7"},
                         {1e13f, "1e+13"},  {1.5e13f, "1.5e+13"},  {0.0f, "0.0"},
                         {-0.0f, "-0.0"},   {0.000001f, "0.000001"}, {123456.0f, "123456.0"},
                         {-2.5f, "-2.5"},   {0.5f, "0.5"},         {1e12f, "1000000000000.0"}};
  for (const auto& c : f32_cases) EXPECT_EQ(json::float_text(c.value), c.text) << c.text;
  EXPECT_EQ(json::float_text(std::numeric_limits<float>::quiet_NaN()), "null");
  EXPECT_EQ(json::float_text(std::numeric_limits<float>::infinity()), "null");
  EXPECT_EQ(json::double_text(0.00001), "0.00001");
  EXPECT_EQ(json::double_text(1e-6), "1e-6");
  EXPECT_EQ(json::double_text(1e16), "1e+16");
  EXPECT_EQ(json::double_text(2.0), "2.0");
  EXPECT_EQ(json::double_text(1e20), "1e+20");
}

TEST(JsonWriter, PrettyFormIndentsByTwoSpaces) {
  std::string out;
  json::JsonWriter w(out, json::JsonWriter::Style::Pretty);
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.end_array();
  w.key("b");
  w.begin_array();
  w.u64(1);
  w.begin_object();
  w.end_object();
  w.end_array();
  w.end_object();
  EXPECT_EQ(out, "{\n  \"a\": [],\n  \"b\": [\n    1,\n    {}\n  ]\n}");
}

TEST(JsonWriter, LimitFailsInsteadOfGrowing) {
  std::string out;
  json::JsonWriter w(out, json::JsonWriter::Style::Compact, 8);
  w.begin_object();
  w.key("abc");
  EXPECT_TRUE(w.ok());
  w.string("toolong");
  EXPECT_FALSE(w.ok());
  EXPECT_LE(out.size(), 8u);
}

}  // namespace
}  // namespace kestrovan::protocol
