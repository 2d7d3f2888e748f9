// Signal payloads are read from the buffered `payload` of a hub `signal` message, so every case
// goes through de_server_to_streamer.
#include "protocol/signal_payload.h"

#include <gtest/gtest.h>

#include "protocol/hub_messages.h"
#include "protocol/json_writer.h"

namespace kestrovan::protocol {
namespace {

namespace sp = signal_payload;

json::ReadResult<ServerToStreamer> read_payload(const std::string& payload) {
  return de_server_to_streamer(
      R"({"type":"signal","session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","payload":)" +
      payload + "}");
}

std::string write_payload(const SignalPayload& p) {
  std::string out;
  json::JsonWriter w(out);
  encode_signal_payload(p, w);
  return out;
}

TEST(SignalPayload, ReadsEveryKindWithItsDefaults) {
  struct Case {
    const char* payload;
    SignalPayload want;
  } const cases[] = {
      {R"({"kind":"offer","sdp":"v=0"})", sp::Offer{"v=0"}},
      {R"({"sdp":"v=0","kind":"offer"})", sp::Offer{"v=0"}},
      {R"({"kind":"answer","sdp":"s","ice_restart":true,"generation":3,"bind":"Yg=="})",
       sp::Answer{"s", true, 3, "Yg=="}},
      {R"({"kind":"answer","sdp":"s","bind":null})", sp::Answer{"s"}},
      {R"({"kind":"ice","candidate":"c"})", sp::Ice{"c"}},
      {R"({"kind":"ice","candidate":"c","sdp_mid":"0","sdp_mline_index":1})", sp::Ice{"c", "0", 1}},
      {R"({"kind":"ice_restart_request"})", sp::IceRestartRequest{""}},
      {R"({"kind":"pin_a","v":1,"msg":"m"})", sp::PinA{1, "m"}},
      {R"({"kind":"pin_b","msg":"m","confirm":"c"})", sp::PinB{"m", "c"}},
      {R"({"kind":"pin_confirm","confirm":"c","remember":"r"})", sp::PinConfirm{"c", "r"}},
      {R"({"kind":"pin_remembered","sealed":"s"})", sp::PinRemembered{"s"}},
      {R"({"kind":"pin_cred_a","v":1,"id":"i","nonce":"n"})", sp::PinCredA{1, "i", "n"}},
      {R"({"kind":"pin_cred_b","nonce":"n","confirm":"c"})", sp::PinCredB{"n", "c"}},
      {R"({"kind":"pin_cred_confirm","confirm":"c","sdp":"ignored"})", sp::PinCredConfirm{"c"}},
      {R"({"kind":"pin_result","retry_after_secs":30})", sp::PinResult{30}},
      {R"({"kind":"choose_window","app":"a","candidates":[]})", sp::ChooseWindow{"a", {}}},
      {R"({"kind":"choose_window","app":"a","candidates":[{"id":"1","title":"t","exe":"e","icon":"aQ=="},["2","u","f"]]})",
       sp::ChooseWindow{"a", {{"1", "t", "e", "aQ=="}, {"2", "u", "f", std::nullopt}}}},
      {R"({"kind":"window_chosen"})", sp::WindowChosen{}},
      {R"({"kind":"window_chosen","id":null})", sp::WindowChosen{}},
      {R"({"kind":"window_chosen","id":"7"})", sp::WindowChosen{"7"}},
      // Buffered content also takes the kind as the variant's index.
      {R"({"kind":2,"candidate":"c"})", sp::Ice{"c"}},
      {R"(["ice","c",null,null])", sp::Ice{"c"}},
      {R"(["window_chosen"])", sp::WindowChosen{}},
      {R"(["offer","s"])", sp::Offer{"s"}},
  };
  for (const auto& c : cases) {
    auto got = read_payload(c.payload);
    ASSERT_TRUE(got.ok()) << c.payload << ": " << got.error().message;
    EXPECT_EQ(std::get<to_streamer::Signal>(*got).payload, c.want) << c.payload;
  }
}

TEST(SignalPayload, RefusalsCarryNoPosition) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"sdp":"s"})", "missing field `kind`"},
      {"[]", "missing field `kind`"},
      {R"({"kind":"offer","kind":"offer","sdp":"s"})", "duplicate field `kind`"},
      {R"({"kind":"Offer"})",
       "unknown variant `Offer`, expected one of `offer`, `answer`, `ice`, `ice_restart_request`, "
       "`pin_a`, `pin_b`, `pin_confirm`, `pin_remembered`, `pin_cred_a`, `pin_cred_b`, "
       "`pin_cred_confirm`, `pin_result`, `choose_window`, `window_chosen`"},
      {R"({"kind":14})", "invalid value: integer `14`, expected variant index 0 <= i < 14"},
      {R"({"kind":true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"("offer")", "invalid type: string \"offer\", expected internally tagged enum SignalPayload"},
      {R"({"kind":"pin_result"})", "missing field `retry_after_secs`"},
      {R"({"kind":"pin_result","retry_after_secs":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"kind":"pin_a","msg":"m"})", "missing field `v`"},
      {R"({"kind":"pin_a"})", "missing field `v`"},
      {R"({"kind":"pin_cred_a","v":1,"id":"i"})", "missing field `nonce`"},
      {R"({"kind":"offer","sdp":"s","ice_restart":null})", "invalid type: null, expected a boolean"},
      {R"({"kind":"offer","sdp":"s","generation":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"kind":"ice","candidate":"c","sdp_mline_index":65536})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"kind":"ice_restart_request","reason":null})", "invalid type: null, expected a string"},
      {R"({"kind":"choose_window","app":"a","candidates":null})",
       "invalid type: null, expected a sequence"},
      {R"({"kind":"choose_window","app":"a","candidates":[{"id":"1","title":"t"}]})",
       "missing field `exe`"},
      {R"(["ice","c"])", "invalid length 1, expected struct variant SignalPayload::Ice with 3 elements"},
      {R"(["pin_result",1,2])", "invalid length 2, expected 1 element in sequence"},
  };
  for (const auto& [payload, error] : cases) {
    auto got = read_payload(payload);
    EXPECT_EQ(got.ok() ? "<ok>" : got.error().message, error) << payload;
  }
}

TEST(SignalPayload, WritesWhatItReadsBack) {
  struct Case {
    SignalPayload payload;
    const char* text;
  } const cases[] = {
      {sp::Offer{"v=0"}, R"({"kind":"offer","sdp":"v=0"})"},
      {sp::Offer{"v=0", true, 3}, R"({"kind":"offer","sdp":"v=0","ice_restart":true,"generation":3})"},
      {sp::Offer{"v=0", false, 0, "Yg=="}, R"({"kind":"offer","sdp":"v=0","bind":"Yg=="})"},
      {sp::Ice{"c"}, R"({"kind":"ice","candidate":"c","sdp_mid":null,"sdp_mline_index":null})"},
      {sp::Ice{"c", "0", 0}, R"({"kind":"ice","candidate":"c","sdp_mid":"0","sdp_mline_index":0})"},
      {sp::WindowChosen{}, R"({"kind":"window_chosen","id":null})"},
      {sp::ChooseWindow{"a", {}}, R"({"kind":"choose_window","app":"a","candidates":[]})"},
      {sp::ChooseWindow{"a", {{"1", "t", "e", std::nullopt}}},
       R"({"kind":"choose_window","app":"a","candidates":[{"id":"1","title":"t","exe":"e"}]})"},
      {sp::PinConfirm{"c"}, R"({"kind":"pin_confirm","confirm":"c"})"},
      {sp::PinResult{9}, R"({"kind":"pin_result","retry_after_secs":9})"},
      {sp::IceRestartRequest{"r"}, R"({"kind":"ice_restart_request","reason":"r"})"},
  };
  for (const auto& c : cases) {
    std::string text = write_payload(c.payload);
    EXPECT_EQ(text, c.text);
    auto back = read_payload(text);
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(std::get<to_streamer::Signal>(*back).payload, c.payload) << text;
  }
  EXPECT_EQ(debug_signal_payload(sp::PinResult{}), "PinResult");
  EXPECT_EQ(debug_signal_payload(sp::WindowChosen{}), "WindowChosen");
}

}  // namespace
}  // namespace kestrovan::protocol
