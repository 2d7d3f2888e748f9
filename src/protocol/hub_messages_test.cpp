#include "protocol/hub_messages.h"

#include <gtest/gtest.h>

#include "protocol/testing/read_test_support.h"

namespace kestrovan::protocol {
namespace {

namespace ts = to_streamer;
namespace tv = to_server;

Uuid uuid(const char* text) { return *Uuid::parse(text); }
constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

constexpr const char* kNineKinds =
    "`session_request`, `signal`, `session_ended`, `error`, `managed`, `update`, `new_token`, "
    "`list_installed_apps`, `update_offer`";

TEST(ServerToStreamer, ReadsEveryKindWithTheTagAnywhere) {
  auto r = de_server_to_streamer(
      R"({"session_id":"{67E55044-10B1-426F-9247-BB680E5FE0C8}","viewer":"v","app":18446744073709551615,)"
      R"("viewport":{"width":1080,"height":2340},"ice":{"servers":[{"urls":["stun:s"]},)"
      R"({"urls":["turn:t"],"username":"u","credential":"c","x":1}],"relay_only":true},)"
      R"("debug":{"a":[1,2]},"type":"session_request"})");
  ASSERT_TRUE(r.ok()) << error_of(r);
  const auto& req = std::get<ts::SessionRequest>(*r);
  EXPECT_EQ(req.session_id, uuid(kId));
  EXPECT_EQ(req.viewer, "v");
  EXPECT_FALSE(req.viewer_email);
  EXPECT_EQ(req.app, UINT64_MAX);
  EXPECT_EQ(req.viewport, (Viewport{1080, 2340, 100, true}));
  ASSERT_EQ(req.ice.servers.size(), 2u);
  EXPECT_EQ(req.ice.servers[1], (IceServer{{"turn:t"}, "u", "c"}));
  EXPECT_FALSE(req.ice.servers[0].username);
  EXPECT_TRUE(req.ice.relay_only);

  struct Case {
    const char* text;
    ServerToStreamer want;
  } const cases[] = {
      {R"({"type":"error","message":"x"})", ts::Error{"x"}},
      {R"({"message":"x","type":"error"})", ts::Error{"x"}},
      {R"({"type":"update_offer"})", ts::UpdateOffer{}},
      {R"({"type":"update_offer","update":null})", ts::UpdateOffer{}},
      {R"({"type":"update_offer","update":{"version":"1.2","sha256":"ab"}})",
       ts::UpdateOffer{UpdateOffered{"1.2", "ab"}}},
      {R"({"type":"list_installed_apps","request":7})", ts::ListInstalledApps{7, false}},
      {R"({"type":"list_installed_apps","request":7,"refresh":true})",
       ts::ListInstalledApps{7, true}},
      {"{\"type\":\"new_token\",\"token\":\"t\"}\n", ts::NewToken{"t"}},
      {R"({"type":"update","sha256":"s"})", ts::Update{"s"}},
      {R"({"type":"session_ended","session_id":"67e5504410b1426f9247bb680e5fe0c8","reason":"r"})",
       ts::SessionEnded{uuid(kId), "r"}},
      {R"({"type":"signal","session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
       R"("payload":{"sdp":"v=0","kind":"answer"}})",
       ts::Signal{uuid(kId), signal_payload::Answer{"v=0"}}},
      {R"({"type":"managed","config":{"apps":[],"policy":{}}})", ts::Managed{}},
      // The array form: the tag first, then the members by position.
      {R"(["error","x"])", ts::Error{"x"}},
      {R"(["list_installed_apps",3])", ts::ListInstalledApps{3, false}},
  };
  for (const auto& c : cases) {
    auto got = de_server_to_streamer(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << error_of(got);
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ServerToStreamer, ErrorsNameTheFaultAndScanErrorsTheirPlace) {
  struct Case {
    const char* text;
    std::string error;
  } const cases[] = {
      {R"({"message":"x"})", "missing field `type` at line 1 column 15"},
      {R"({"type":"hello"})",
       std::string("unknown variant `hello`, expected one of ") + kNineKinds +
           " at line 1 column 15"},
      {R"({"type":"Error","message":"x"})",
       std::string("unknown variant `Error`, expected one of ") + kNineKinds +
           " at line 1 column 15"},
      {R"({"type":"error","type":"error","message":"x"})",
       "duplicate field `type` at line 1 column 22"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"("error")",
       "invalid type: string \"error\", expected internally tagged enum ServerToStreamer at line "
       "1 column 7"},
      {R"({"type":"error"})", "missing field `message`"},
      {R"({"type":"error","message":null})", "invalid type: null, expected a string"},
      {R"({"type":"error","message":"a","message":"a"})", "duplicate field `message`"},
      {R"({"type":"list_installed_apps","request":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"session_request","session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
       R"("viewer":"v","app":1,"viewport":{"width":1,"height":2}})",
       "missing field `ice`"},
      {R"({"type":"session_request","session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
       R"("app":1,"viewport":{"width":1,"height":2},"ice":{"servers":[],"relay_only":false}})",
       "missing field `viewer`"},
      {R"({"type":"session_request","viewer":"v","app":"1"})",
       "invalid type: string \"1\", expected u64"},
      {R"({"type":"session_request","session_id":"nope"})",
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 4"},
      {R"({"type":"session_request","viewport":{"height":2}})", "missing field `width`"},
      {R"({"type":"session_request","viewport":{"width":1,"height":2,"scale_pct":null}})",
       "invalid type: null, expected u16"},
      {R"({"type":"session_request","ice":{"servers":[]}})", "missing field `relay_only`"},
      {R"({"type":"session_request","ice":{"servers":[{"urls":"stun:x"}]}})",
       "invalid type: string \"stun:x\", expected a sequence"},
      {R"({"type":"update_offer","update":{"version":"1"}})", "missing field `sha256`"},
      {R"(["session_request","67e55044-10b1-426f-9247-bb680e5fe0c8","v",null])",
       "invalid length 3, expected struct variant ServerToStreamer::SessionRequest with 6 "
       "elements"},
      {R"(["error"])",
       "invalid length 0, expected struct variant ServerToStreamer::Error with 1 element"},
      {R"(["error","x","y"])", "invalid length 2, expected 1 element in sequence"},
      {"[]", "missing field `type` at line 1 column 2"},
      {R"({"type":"new_token","token":"t"}x)", "trailing characters at line 1 column 33"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(de_server_to_streamer(c.text)), c.error) << c.text;
  }
}

TEST(ServerToStreamer, TagMatchIsExact) {
  EXPECT_EQ(*server_message_type_from_str("update_offer"), 8u);
  EXPECT_EQ(*server_message_type_from_str("session_request"), 0u);
  EXPECT_EQ(server_message_type_from_str("session_reques").error().message,
            std::string("unknown variant `session_reques`, expected one of ") + kNineKinds);
}

TEST(StreamerToServer, WritesMembersInOrderWithTheOmissionRules) {
  PinInfo pin{1, "c2FsdA==", "argon2id;m=19456"};
  InstalledApp bare{"a1", "App", std::nullopt, "C:\\a.exe", {}, std::nullopt, std::nullopt,
                    "a.exe", Source::StartMenu, std::nullopt};
  InstalledApp full{"a2",     "Full", "aka",    "cmd", {"a", "b\"q"}, "C:\\w", "m.exe",
                    "f.exe", Source::Store, "aWNvbg=="};
  struct Case {
    StreamerToServer message;
    const char* text;
  } const cases[] = {
      {tv::TokenSaved{}, R"({"type":"token_saved"})"},
      {tv::Direct{}, R"({"type":"direct"})"},
      {tv::DirectSession{}, R"({"type":"direct_session"})"},
      {tv::SessionReject{uuid(kId), "streamer busy"},
       R"({"type":"session_reject","session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","reason":"streamer busy"})"},
      {tv::SessionAccept{uuid("{67E55044-10B1-426F-9247-BB680E5FE0C8}")},
       R"({"type":"session_accept","session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})"},
      {tv::About{"1.4.0", std::nullopt, false},
       R"({"type":"about","version":"1.4.0","updatable":false,"rotates_token":true,"lists_installed_apps":true,"relays_over_tcp":true,"hears_updates":true})"},
      {tv::About{"1.4.0", "ab12", true, true, pin},
       R"({"type":"about","version":"1.4.0","program_sha256":"ab12","updatable":true,"rotates_token":true,"pin":{"v":1,"salt":"c2FsdA==","kdf":"argon2id;m=19456","remember":true},"lists_installed_apps":true,"relays_over_tcp":true,"hears_updates":true})"},
      {tv::PinFailed{3}, R"({"type":"pin_failed","count":3})"},
      {tv::PinFailed{5, 1700000000}, R"({"type":"pin_failed","count":5,"locked_until":1700000000})"},
      {tv::InstalledApps{9, {}, false}, R"({"type":"installed_apps","request":9,"apps":[],"more":false})"},
      {tv::InstalledApps{9, {bare, full}, true},
       R"({"type":"installed_apps","request":9,"apps":[{"id":"a1","name":"App","command":"C:\\a.exe","exe":"a.exe","source":"start_menu"},)"
       R"({"id":"a2","name":"Full","aka":"aka","command":"cmd","args":["a","b\"q"],"working_dir":"C:\\w","match_exe":"m.exe","exe":"f.exe","source":"store","icon":"aWNvbg=="}],"more":true})"},
      {tv::AppIcon{-4, "cG5n"}, R"({"type":"app_icon","app":-4,"png":"cG5n"})"},
      {tv::Apps{{AppInfo{7, "T", "t.exe"}, AppInfo{8, "W", "w.exe", -2, "aQ==", 3, "Win"}}},
       R"({"type":"apps","apps":[{"id":7,"title":"T","exe":"t.exe"},{"id":8,"title":"W","exe":"w.exe","registered":-2,"icon":"aQ==","entry":3,"window_title":"Win"}]})"},
      {tv::EndSession{uuid(kId), "pin wrong"},
       R"({"type":"end_session","session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","reason":"pin wrong"})"},
      {tv::Signal{uuid(kId), signal_payload::Offer{"v=0\r\n"}},
       R"({"type":"signal","session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","payload":{"kind":"offer","sdp":"v=0\r\n"}})"},
      {tv::WindowRule{{"Game", "g.exe", "Cls", Relation::SameFolder, std::nullopt}},
       R"({"type":"window_rule","rule":{"app":"Game","exe":"g.exe","class":"Cls","relation":"same_folder"}})"},
      {tv::WindowVote{{"Game", std::nullopt, "g.exe", "bin/g.exe", std::nullopt, "Signer",
                       std::nullopt, "Cls", Relation::Child, VoteSource::Auto, 4}},
       R"({"type":"window_vote","vote":{"app":"Game","exe":"g.exe","exe_path":"bin/g.exe","signer":"Signer","class":"Cls","relation":"child","source":"auto","candidates":4}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_streamer_to_server(c.message), c.text);
}

TEST(SessionStats, WritesOnlyWhatIsSet) {
  SessionStats bare;
  bare.path = NetworkPath::Relay;
  EXPECT_EQ(encode_streamer_to_server(tv::SessionStats{bare}),
            R"({"type":"session_stats","stats":{"path":"relay","bytes_sent":0,"bytes_received":0,"duration_secs":0,"codec":"av1","resolution":"le720p"}})");
  SessionStats full{uuid(kId), NetworkPath::Lan, 10, 20, 101, Codec::Vp9, Resolution::Gt1080p,
                    ConnectionKind::RelayTcp, true,
                    {{ConnectionKind::RelayUdp, 90}, {ConnectionKind::RelayTcp, 10}}};
  EXPECT_EQ(encode_streamer_to_server(tv::SessionStats{full}),
            R"({"type":"session_stats","stats":{"session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","path":"lan","bytes_sent":10,"bytes_received":20,"duration_secs":101,"codec":"vp9","resolution":"gt1080p","kind":"relay_tcp","kind_changed":true,"kind_secs":[{"kind":"relay_udp","secs":90},{"kind":"relay_tcp","secs":10}]}})");
}

TEST(SessionStats, ResolutionIsClassedByTheShorterSide) {
  struct {
    uint32_t w, h;
    Resolution want;
  } const cases[] = {{1280, 720, Resolution::Le720p},   {1920, 1080, Resolution::Le1080p},
                     {1080, 1920, Resolution::Le1080p}, {2560, 1081, Resolution::Gt1080p},
                     {721, 5000, Resolution::Le1080p},  {0, 0, Resolution::Le720p}};
  for (const auto& c : cases) EXPECT_EQ(resolution_for(c.w, c.h), c.want) << c.w << "x" << c.h;
}

}  // namespace
}  // namespace kestrovan::protocol
