#include "protocol/managed_config.h"

#include <gtest/gtest.h>

#include "protocol/hub_messages.h"
#include "protocol/json_writer.h"
#include "protocol/managed_apply.h"
#include "protocol/testing/read_test_support.h"

namespace kestrovan::protocol {
namespace {

// The configuration from a `managed` message (buffered content: no positions).
json::ReadResult<ManagedConfig> from_message(const std::string& config) {
  auto r = de_server_to_streamer(R"({"type":"managed","config":)" + config + "}");
  if (!r) return Err<json::ReadError>{r.error()};
  return std::get<to_streamer::Managed>(*r).config;
}

TEST(ManagedConfig, AbsentMembersTakeTheirDefaults) {
  for (auto read : {&de_managed_config, +[](std::string_view t) { return from_message(std::string(t)); }}) {
    auto r = read(R"({"apps":[],"policy":{}})");
    ASSERT_TRUE(r.ok()) << error_of(r);
    EXPECT_EQ(*r, ManagedConfig{});
    EXPECT_EQ(r->policy.close_on_disconnect, CloseRule::Launched);
    EXPECT_EQ(r->policy.close_grace_secs, 5u);
    EXPECT_EQ(r->policy.reconnect_wait_secs, 120u);
    EXPECT_EQ(r->policy.when_busy, BusyRule::Takeover);
    EXPECT_TRUE(r->policy.clipboard);
  }
  auto arr = de_managed_config(R"([[],{}])");
  ASSERT_TRUE(arr.ok()) << error_of(arr);
  EXPECT_EQ(*arr, ManagedConfig{});
  auto app = de_managed_config(R"({"apps":[[-7,"n","c"]],"policy":[]})");
  ASSERT_TRUE(app.ok()) << error_of(app);
  EXPECT_EQ(app->apps[0].id, -7);
}

TEST(ManagedConfig, RefusalsNameTheFault) {
  const std::pair<const char*, const char*> cases[] = {
      {"{}", "missing field `apps`"},
      {R"({"apps":[]})", "missing field `policy`"},
      {R"({"apps":[{}],"policy":{}})", "missing field `id`"},
      {R"({"apps":[{"id":1}],"policy":{}})", "missing field `name`"},
      {R"({"apps":[{"id":1,"name":"a","command":"c"},{"id":2,"name":"b","command":"c"},{"id":3,"name":"x"}],"policy":{}})",
       "missing field `command`"},
      {R"({"apps":[],"policy":{"clipboard":null}})", "invalid type: null, expected a boolean"},
      {R"({"apps":[],"policy":null})", "invalid type: null, expected struct PcPolicy"},
      {R"({"apps":null,"policy":{}})", "invalid type: null, expected a sequence"},
      {R"({"apps":[],"policy":{},"open_windows":null})", "invalid type: null, expected a boolean"},
      {R"({"apps":[],"policy":{"close_grace_secs":null}})", "invalid type: null, expected u64"},
      {R"({"apps":[],"policy":{"close_grace_secs":-1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"apps":[],"policy":{"close_grace_secs":5.0}})",
       "invalid type: floating point `5.0`, expected u64"},
      {R"({"apps":[],"policy":{"fixed_udp_port":65536}})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"apps":[{"id":1,"name":"a","command":"c","launch_timeout_secs":4294967296}],"policy":{}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"apps":[],"policy":{"when_busy":"Reject"}})",
       "unknown variant `Reject`, expected `takeover` or `reject`"},
      {R"({"apps":[],"policy":{"close_on_disconnect":"sometimes"}})",
       "unknown variant `sometimes`, expected one of `never`, `launched`, `always`"},
      {R"({"apps":[{"id":1,"name":"a","command":"c","resize":"no"}],"policy":{}})",
       "unknown variant `no`, expected `auto` or `never`"},
      {R"({"apps":[],"apps":[],"policy":{}})", "duplicate field `apps`"},
      {R"([[]])", "invalid length 1, expected struct ManagedConfig with 9 elements"},
      {R"({"apps":[],"policy":{},"window_rules":[["a","b","c"]]})",
       "invalid length 3, expected struct WindowRule with 5 elements"},
      {R"({"apps":[],"policy":{},"window_rules":[{"app":"a","exe":"b","class":"c","relation":"Self"}]})",
       "unknown variant `Self`, expected one of `self`, `child`, `same_folder`, `existing`, `other`"},
      {R"({"apps":[],"policy":{},"window_hints":[{"id":1.0,"app":"a","exe":"b","class":"c","relation":"self"}]})",
       "invalid type: floating point `1.0`, expected i64"},
      {R"({"apps":[],"policy":{},"window_hints":[{"id":9223372036854775808,"app":"a","exe":"b","class":"c","relation":"self"}]})",
       "invalid value: integer `9223372036854775808`, expected i64"},
  };
  for (const auto& [text, error] : cases) {
    EXPECT_EQ(error_of(from_message(text)), error) << text;
    // From text the same fault, with its place.
    EXPECT_TRUE(error_of(de_managed_config(text)).starts_with(error)) << text;
    EXPECT_NE(error_of(de_managed_config(text)).find(" at line 1 column "), std::string::npos);
  }
}

TEST(ManagedConfig, NullMeansNoneOnlyWhereAllowedAndEnumsTakeTheObjectForm) {
  auto r = from_message(
      R"({"apps":[{"id":-1,"name":"a","command":"c","match_exe":null,"match_title":null,"icon_sha256":null,"launch_timeout_secs":null}],)"
      R"("policy":{"fixed_udp_port":null,"when_busy":{"reject":null},"close_on_disconnect":{"never":{}}},"owner":null,"x":{"y":[1]}})");
  ASSERT_TRUE(r.ok()) << error_of(r);
  EXPECT_EQ(r->apps[0].id, -1);
  EXPECT_FALSE(r->apps[0].match_exe);
  EXPECT_EQ(r->policy.when_busy, BusyRule::Reject);
  EXPECT_EQ(r->policy.close_on_disconnect, CloseRule::Never);
  // An empty object as the variant's value is taken only from buffered content.
  EXPECT_EQ(error_of(de_managed_config(R"({"apps":[],"policy":{"when_busy":{"reject":{}}}})")),
            "invalid type: map, expected unit at line 1 column 43");
  EXPECT_TRUE(de_managed_config(R"({"apps":[],"policy":{"when_busy":{"reject":null}}})").ok());
}

TEST(ManagedConfig, PrettyFileTextIsExact) {
  ManagedConfig config;
  config.window_votes = true;
  EXPECT_EQ(encode_managed_config_pretty(config),
            "{\n"
            "  \"apps\": [],\n"
            "  \"policy\": {\n"
            "    \"close_on_disconnect\": \"launched\",\n"
            "    \"close_grace_secs\": 5,\n"
            "    \"reconnect_wait_secs\": 120,\n"
            "    \"when_busy\": \"takeover\",\n"
            "    \"clipboard\": true\n"
            "  },\n"
            "  \"open_windows\": false,\n"
            "  \"window_votes\": true\n"
            "}");
  EXPECT_EQ(encode_pc_policy(PcPolicy{}),
            R"({"close_on_disconnect":"launched","close_grace_secs":5,"reconnect_wait_secs":120,"when_busy":"takeover","clipboard":true})");
  PcPolicy port;
  port.fixed_udp_port = 50000;
  EXPECT_TRUE(encode_pc_policy(port).ends_with(R"("clipboard":true,"fixed_udp_port":50000})"));
}

TEST(ManagedConfig, WhatIsWrittenReadsBackEqual) {
  ManagedConfig c;
  c.apps.push_back({-3, "Game", "C:\\g.exe", {"-x", "q\""}, std::nullopt, "Title", "abc", 30,
                    ResizeRule::Never});
  c.apps.push_back({4, "Note", "notepad.exe"});
  c.policy = {CloseRule::Always, 0, 7, BusyRule::Reject, false, 0};
  c.open_windows = true;
  c.session_stats = true;
  c.owner = "ann";
  c.suspended = true;
  c.window_rules = {{"Game", "g.exe", "Cls", Relation::Other, "Signer"}};
  c.window_hints = {{-1, "Game", "g.exe", "Cls", Relation::Existing, std::nullopt, "10.0", "10.2"}};
  c.window_votes = true;
  std::string text = encode_managed_config_pretty(c);
  EXPECT_NE(text.find("\"match_exe\": null"), std::string::npos);
  EXPECT_NE(text.find("\"resize\": \"never\""), std::string::npos);
  auto back = de_managed_config(text);
  ASSERT_TRUE(back.ok()) << error_of(back);
  EXPECT_EQ(*back, c);
  ManagedConfig bare;
  EXPECT_EQ(encode_managed_config_pretty(bare).find("session_stats"), std::string::npos);
}

TEST(WindowRecords, ValidityChecks) {
  WindowRule rule{"Game", "game.exe", "Unity\\Window/1", Relation::Self, std::nullopt};
  EXPECT_TRUE(window_rule_is_valid(rule));
  for (const char* bad_exe : {"bin\\g.exe", "bin/g.exe", "   ", "", "a\tb", "a\nb"}) {
    WindowRule r = rule;
    r.exe = bad_exe;
    EXPECT_FALSE(window_rule_is_valid(r)) << bad_exe;
  }
  WindowVote vote{"Game", std::nullopt, "g.exe", std::nullopt, std::string(64, 'A'), std::nullopt,
                  "1.2.3.4", "Cls", Relation::Self, VoteSource::User, 6};
  EXPECT_TRUE(window_vote_is_valid(vote));
  auto with = [&](auto change) {
    WindowVote v = vote;
    change(v);
    return window_vote_is_valid(v);
  };
  EXPECT_FALSE(with([](WindowVote& v) { v.candidates = 7; }));
  EXPECT_FALSE(with([](WindowVote& v) { v.exe_sha256 = std::string(63, 'a'); }));
  EXPECT_FALSE(with([](WindowVote& v) { v.exe_sha256 = std::string(65, 'a'); }));
  EXPECT_FALSE(with([](WindowVote& v) { v.exe_sha256 = std::string(63, 'a') + "g"; }));
  for (const char* bad : {"1.2.3.4.5", "1..2", "123456", "1.x"}) {
    EXPECT_FALSE(with([&](WindowVote& v) { v.file_version = bad; })) << bad;
  }
}

TEST(WindowRecords, WritesLeaveOutNoneAndReadFromText) {
  std::string out;
  json::JsonWriter w(out);
  encode_window_rule({"a", "b", "c", Relation::Child, std::nullopt}, w);
  EXPECT_EQ(out, R"({"app":"a","exe":"b","class":"c","relation":"child"})");
  EXPECT_EQ(*de_window_rule(R"({"app":"a","exe":"b","class":"c","relation":"child","signer":null})"),
            (WindowRule{"a", "b", "c", Relation::Child, std::nullopt}));
  EXPECT_EQ(*de_window_rule(R"(["a","b","c","self"])"),
            (WindowRule{"a", "b", "c", Relation::Self, std::nullopt}));
  EXPECT_EQ(de_window_hint_list(R"([{"id":-1,"app":"a","exe":"b","class":"c","relation":"other"}])")
                ->front()
                .id,
            -1);
  EXPECT_EQ(de_window_rule_list(R"([{"app":"a"}])").error().message,
            "missing field `exe` at line 1 column 12");
}

struct RecordingTarget : ManagedConfigTarget {
  std::vector<std::string> calls;
  bool apply_apps_settings(const ManagedConfig&) override {
    calls.push_back("apps");
    return true;
  }
  void set_window_rules_and_hints(const std::vector<WindowRule>&,
                                  const std::vector<WindowHint>&) override {
    calls.push_back("windows");
  }
  void fixed_port_apply(std::optional<uint16_t> port) override {
    calls.push_back("port " + (port ? std::to_string(*port) : "off"));
  }
  void keep_in_force(const ManagedConfig&) override { calls.push_back("keep"); }
};

TEST(ManagedConfig, AppliesInOrder) {
  RecordingTarget target;
  ManagedConfig c;
  c.policy.fixed_udp_port = 9;
  EXPECT_TRUE(apply_managed_config(c, target));
  EXPECT_EQ(target.calls, (std::vector<std::string>{"apps", "windows", "port 9", "keep"}));
}

}  // namespace
}  // namespace kestrovan::protocol
