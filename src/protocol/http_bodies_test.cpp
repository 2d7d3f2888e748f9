#include "protocol/http_bodies.h"

#include <gtest/gtest.h>

#include "protocol/testing/read_test_support.h"

namespace kestrovan::protocol {
namespace {

namespace pr = pairing_result;

TEST(HttpBodies, RequestBodiesFollowTheWriteRules) {
  EXPECT_EQ(encode_pairing_start({"Den PC", false}), R"({"name":"Den PC"})");
  EXPECT_EQ(encode_pairing_start({"Den PC", true}), R"({"name":"Den PC","confirms":true})");
  EXPECT_EQ(encode_pairing_poll({"123456", "k"}), R"({"code":"123456","poll_key":"k"})");
  EXPECT_EQ(encode_pairing_poll({"123456", "k", PairingAnswer{"c1", false}}),
            R"({"code":"123456","poll_key":"k","answer":{"claim":"c1","accept":false}})");
  EXPECT_EQ(encode_enroll_request({"me", "p\"w", "PC"}),
            R"({"username":"me","password":"p\"w","name":"PC"})");
}

TEST(HttpBodies, AnswersReadStraightFromTheText) {
  auto started = de_pairing_started(R"({"web":"https://x","code":"123456","poll_key":"k","expires_at":17})");
  ASSERT_TRUE(started.ok()) << error_of(started);
  EXPECT_EQ(*started, (PairingStarted{"123456", "k", 17}));
  EXPECT_EQ(*de_pairing_started(R"(["1","k",-3])"), (PairingStarted{"1", "k", -3}));
  EXPECT_EQ(*de_diagnostics_receipt(R"({"id":-5})"), DiagnosticsReceipt{-5});
  EXPECT_EQ(*de_error_body("{\"error\":\"no\"}\n"), ErrorBody{"no"});

  struct Case {
    std::string error;
    std::string got;
  } const cases[] = {
      {"missing field `poll_key` at line 1 column 12", error_of(de_pairing_started(R"({"code":"1"})"))},
      {"missing field `code` at line 1 column 2", error_of(de_pairing_started("{}"))},
      {"invalid length 2, expected struct PairingStarted with 3 elements at line 1 column 9",
       error_of(de_pairing_started(R"(["1","k"])"))},
      {"trailing characters at line 1 column 12", error_of(de_pairing_started(R"(["1","k",3,4])"))},
      {"invalid type: string \"5\", expected i64 at line 1 column 9", error_of(de_diagnostics_receipt(R"({"id":"5"})"))},
      {"invalid type: integer `5`, expected struct ErrorBody at line 1 column 1", error_of(de_error_body("5"))},
      {"missing field `error` at line 1 column 2", error_of(de_error_body("{}"))},
      {"expected value at line 1 column 1", error_of(de_error_body("<html></html>"))},
      {"trailing characters at line 1 column 14", error_of(de_error_body(R"({"error":"x"}{})"))},
      {"duplicate field `token` at line 1 column 73",
       error_of(de_enroll_response(
           R"({"streamer_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","token":"a","token":?)"))},
      {"missing field `token` at line 1 column 54",
       error_of(de_enroll_response(R"({"streamer_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})"))},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.error);
}

TEST(HttpBodies, PairingResultIsTaggedByState) {
  struct Case {
    const char* text;
    PairingResult want;
  } const cases[] = {
      {R"({"state":"waiting"})", pr::Waiting{}},
      {R"({"state":"waiting","retry_after":5})", pr::Waiting{}},
      {R"({"owner":"ann","claim":"c","answer_by":99,"state":"confirm"})",
       pr::Confirm{"ann", "c", 99}},
      {R"({"state":"paired","streamer_id":"67E5504410B1426F9247BB680E5FE0C8","token":"t"})",
       pr::Paired{*Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8"), "t", ""}},
      {R"(["paired","67e55044-10b1-426f-9247-bb680e5fe0c8","t","bob"])",
       pr::Paired{*Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8"), "t", "bob"}},
  };
  for (const auto& c : cases) {
    auto got = de_pairing_result(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << error_of(got);
    EXPECT_EQ(*got, c.want) << c.text;
  }
  const std::pair<const char*, const char*> errors[] = {
      {R"({"owner":"a"})", "missing field `state` at line 1 column 13"},
      {R"({"state":"Paired"})",
       "unknown variant `Paired`, expected one of `waiting`, `confirm`, `paired` at line 1 "
       "column 17"},
      {R"({"state":"confirm","owner":"a","claim":"c"})", "missing field `answer_by`"},
      {R"({"state":"paired","streamer_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","token":"t","owner":null})",
       "invalid type: null, expected a string"},
      {R"(["confirm","a","c"])",
       "invalid length 2, expected struct variant PairingResult::Confirm with 3 elements"},
      {"5", "invalid type: integer `5`, expected internally tagged enum PairingResult at line 1 "
            "column 1"},
  };
  for (const auto& [text, error] : errors) EXPECT_EQ(error_of(de_pairing_result(text)), error);
}

TEST(HttpBodies, OptionalErrorBodyNeverFails) {
  EXPECT_FALSE(parse_optional_json(std::nullopt));
  for (const char* body : {"", "Unauthorized", R"({"message":"x"})", R"({"error":"x"} y)",
                           R"({"error":5})"}) {
    EXPECT_FALSE(parse_optional_json(body)) << body;
  }
  EXPECT_EQ(parse_optional_json("{\"error\":\"x\"}\n")->error, "x");
  EXPECT_EQ(parse_optional_json(R"({"error":""})")->error, "");
}

}  // namespace
}  // namespace kestrovan::protocol
