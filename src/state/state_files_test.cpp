// streamer.json, managed.json and pairing-now.json.
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/log.h"
#include "state/config_paths.h"
#include "state/managed_file.h"
#include "state/pairing_now.h"
#include "state/streamer_config.h"
#include "state/testing/test_folder.h"

namespace kestrovan::state {
namespace {

constexpr char kId[] = "67e55044-10b1-426f-9247-bb680e5fe0c8";

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.joined();
  }
  return "(no error)";
}

using StreamerConfigFile = TestFolder;

TEST_F(StreamerConfigFile, ReadsAnyOrderWritesTheFixedForm) {
  auto path = put(
      "cfg/streamer.json",
      std::string("{\"token\":\"t0k\",\"extra\":[1,{}],\"name\":\"Den PC\",\"streamer_id\":\"{") +
          "67E55044-10B1-426F-9247-BB680E5FE0C8}\",\"server\":\"https://hub.example/\"}");
  StreamerConfig c = load_streamer_config(path);
  EXPECT_EQ(c.streamer_id.to_string(), kId);
  save_streamer_config(c, path);
  EXPECT_EQ(slurp(path),
            std::string("{\n  \"server\": \"https://hub.example/\",\n  \"streamer_id\": \"") + kId +
                "\",\n  \"token\": \"t0k\",\n  \"name\": \"Den PC\"\n}");
  auto array_form = de_streamer_config(std::string("[\"s\",\"urn:uuid:") + kId + "\",\"t\",\"n\"]");
  ASSERT_TRUE(array_form.ok());
  EXPECT_EQ(array_form.value().name, "n");
}

TEST_F(StreamerConfigFile, ReaderAndLoaderErrors) {
  struct Case {
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"{\"server\":\"s\",\"streamer_id\":\"" + std::string(kId) + "\",\"token\":\"t\"}",
       "missing field `name` at line 1 column 79"},
      {"{\"server\":\"s\",\"streamer_id\":\"" + std::string(kId) +
           "\",\"token\":null,\"name\":\"n\"}",
       "invalid type: null, expected a string at line 1 column 79"},
      {"[\"s\",\"" + std::string(kId) + "\",\"t\"]",
       "invalid length 3, expected struct StreamerConfig with 4 elements"},
      {"5", "invalid type: integer `5`, expected struct StreamerConfig"},
  };
  for (const Case& c : cases) {
    auto r = de_streamer_config(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_TRUE(r.error().message.starts_with(c.message)) << r.error().message;
  }
  auto path = root_ / "streamer.json";
  EXPECT_TRUE(
      error_of([&] {
        load_streamer_config(path);
      }).starts_with("reading " + path.string() + " (run `kestrovan-streamer enroll` first): "));
  put("streamer.json", "{}");
  EXPECT_EQ(error_of([&] { load_streamer_config(path); }),
            "parsing " + path.string() + ": missing field `server` at line 1 column 2");
}

TEST_F(StreamerConfigFile, TemporaryNameReplacesTheExtension) {
  StreamerConfig c{"https://h/", *protocol::Uuid::parse(kId), "tok", "pc"};
  for (const char* name : {"pairing.cfg", "pairing"}) {
    auto path = root_ / name;
    save_streamer_config(c, path);
    EXPECT_EQ(load_streamer_config(path), c);
  }
  // The lock files stay; no temporary file does.
  for (const auto& e : std::filesystem::directory_iterator(root_)) {
    EXPECT_EQ(e.path().filename().string().find(".json.tmp"), std::string::npos) << e.path();
  }
}

TEST_F(StreamerConfigFile, NewTokenChecksWhichPcAndTheToken) {
  auto path = root_ / "streamer.json";
  auto id = *protocol::Uuid::parse(kId);
  save_streamer_config({"https://h/", id, "old", "pc"}, path);
  std::string before = slurp(path);
  auto other = *protocol::Uuid::parse("00000000-0000-0000-0000-000000000001");
  EXPECT_EQ(error_of([&] { save_new_token(path, other, "new"); }),
            path.string() + " is another PC's now (" + kId + "); not changing it");
  for (std::string bad : {std::string(), std::string(513, 'a'), std::string("a\tb"),
                          std::string("a\u0085b"), std::string("a\nAuthorization: x")}) {
    EXPECT_EQ(error_of([&] { save_new_token(path, id, bad); }),
              "the server's new token is not one");
  }
  EXPECT_EQ(slurp(path), before);
  StreamerConfig updated = save_new_token(path, id, std::string(512, 'z'));
  EXPECT_EQ(updated.token, std::string(512, 'z'));
  EXPECT_EQ(load_streamer_config(path), updated);
  // A pairing's token goes through the same check.
  EXPECT_EQ(error_of([&] {
              save_streamer_config({"https://h/", id, "a\rb", "pc"}, path);
            }),
            "the server's new token is not one");
}

using ManagedFile = TestFolder;

TEST_F(ManagedFile, KeepsAndFindsTheConfiguration) {
  auto path = root_ / "managed.json";
  LogCapture logs;
  EXPECT_FALSE(load_managed_config(path));
  EXPECT_TRUE(logs.lines.empty());
  protocol::ManagedConfig config;
  config.owner = "ann@example.com";
  config.policy.close_grace_secs = 9;
  save_managed_settings(path, config);
  EXPECT_EQ(load_managed_config(path), config);
  put("managed.json", protocol::encode_managed_config_pretty(config) + " \n");
  EXPECT_EQ(load_managed_config(path), config);
  put("managed.json", protocol::encode_managed_config_pretty(config) + "x");
  EXPECT_FALSE(load_managed_config(path));
  ASSERT_EQ(logs.lines.size(), 1u);
  EXPECT_TRUE(logs.lines[0].starts_with("kestrovan_streamer::managed ignoring " + path.string() +
                                        ": trailing characters at line"))
      << logs.lines[0];
  std::filesystem::create_directories(root_ / "blocked");
  std::ofstream(root_ / "blocked" / "x") << "";
  EXPECT_TRUE(
      error_of([&] { save_managed_settings(root_ / "blocked" / "x" / "managed.json", config); })
          .starts_with("keeping the server's settings in " +
                       (root_ / "blocked" / "x" / "managed.json").string() + ": creating "));
}

using PairingNowFile = TestFolder;

TEST_F(PairingNowFile, ReadsTheTaggedRecordInAnyOrder) {
  struct Case {
    const char* text;
    std::optional<PairingNowRecord> record;
  };
  const Case cases[] = {
      {R"({"written_at":5,"code":"123456","state":"code","expires_at":99})",
       PairingNowRecord{NowCode{"123456", 99}, 5}},
      {R"({"state":"code","code":"1234","expires_at":-1,"x":[{}],"written_at":-5})",
       PairingNowRecord{NowCode{"1234", -1}, -5}},
      {R"({"state":1,"owner":"Ann","written_at":7})", PairingNowRecord{NowPaired{"Ann"}, 7}},
      {R"({"state":"paired","owner":"Ann","code":5,"written_at":7})",
       PairingNowRecord{NowPaired{"Ann"}, 7}},
      {R"({"code":"1234","expires_at":1,"written_at":1})", std::nullopt},
      {R"({"state":"Code","code":"1234","expires_at":1,"written_at":1})", std::nullopt},
      {R"({"state":2,"owner":"a","written_at":1})", std::nullopt},
      {R"({"state":"code","code":"1234","expires_at":1,"written_at":1.5})", std::nullopt},
      {R"({"state":"code","code":"1234","expires_at":1,"written_at":1,"written_at":2})",
       std::nullopt},
      {R"({"state":"code","code":"1234","expires_at":1})", std::nullopt},
      {R"({"state":"paired","owner":null,"written_at":1})", std::nullopt},
      {R"(["code","1234",1,1])", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = de_pairing_now(c.text);
    if (c.record) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message;
      EXPECT_EQ(r.value(), *c.record) << c.text;
    } else {
      EXPECT_FALSE(r.ok()) << c.text;
    }
  }
  auto missing_state = de_pairing_now(R"({"written_at":1})");
  EXPECT_EQ(missing_state.error().message, "missing field `state`");
  auto unknown = de_pairing_now(R"({"state":"Code","written_at":1})");
  EXPECT_EQ(unknown.error().message, "unknown variant `Code`, expected `code` or `paired`");
}

TEST_F(PairingNowFile, UsableRecords) {
  struct Case {
    Now now;
    bool valid;
  };
  const Case cases[] = {
      {NowCode{"1234", 0}, true},
      {NowCode{"123456789012", 0}, true},
      {NowCode{"123", 0}, false},
      {NowCode{"1234567890123", 0}, false},
      {NowCode{"12 34", 0}, false},
      {NowPaired{"Ann"}, true},
      {NowPaired{"   "}, false},
      {NowPaired{"a\nb"}, false},
      {NowPaired{"a\u0085b"}, false},
      {NowPaired{std::string(254, 'a')}, true},
      {NowPaired{std::string(255, 'a')}, false},
      {NowPaired{std::string(127, 'a') + std::string(127 * 0, 'b') + "ü"}, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pairing_status_is_valid(c.now), c.valid);
}

TEST_F(PairingNowFile, WritesCompactlyAndNeverLeavesTheTemporaryFile) {
  auto path = root_ / "pairing-now.json";
  write_pairing_now_file(path, {NowCode{"123456", 1700000600}, 1700000000});
  EXPECT_EQ(slurp(path),
            R"({"state":"code","code":"123456","expires_at":1700000600,"written_at":1700000000})");
  EXPECT_EQ(read_pairing_now_file(path),
            (PairingNowRecord{NowCode{"123456", 1700000600}, 1700000000}));
  write_pairing_now_file(path, {NowPaired{"Ann"}, 3});
  EXPECT_EQ(slurp(path), R"({"state":"paired","owner":"Ann","written_at":3})");
  put("pairing-now.json", R"({"state":"code","code":"12","expires_at":1,"written_at":1})");
  EXPECT_FALSE(read_pairing_now_file(path));
  EXPECT_FALSE(read_pairing_now_file(root_ / "absent.json"));

  // The folder is not created, and a failed move is reported against the target.
  EXPECT_TRUE(error_of([&] {
                write_pairing_now_file(root_ / "none" / "pairing-now.json", {NowPaired{"a"}, 1});
              }).starts_with("creating "));
  std::filesystem::remove(path);
  std::filesystem::create_directories(path / "busy");
  EXPECT_TRUE(error_of([&] {
                write_pairing_now_file(path, {NowPaired{"a"}, 1});
              }).starts_with("writing " + path.string() + ": replacing "));
  for (const auto& e : std::filesystem::directory_iterator(root_)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace kestrovan::state

namespace kestrovan::state {
namespace {

TEST(PairingNowState, CodeRecordAndSetupPageStates) {
  EXPECT_EQ(pairing_code_now("123 456", 1000 + 660, 1000), (NowCode{"123456", 1660}));
  EXPECT_EQ(pairing_code_now("12-34", 1000 + 661, 1000), (NowCode{"1234", 1600}));

  const int64_t start = 1000;
  auto code = [](int64_t written, int64_t expires) {
    return PairingNowRecord{NowCode{"123456", expires}, written};
  };
  auto state = [&](std::optional<PairingNowRecord> r, int64_t waiting, int64_t now) {
    return setup_pairing_state(r, start, waiting, now);
  };
  EXPECT_TRUE(std::holds_alternative<SetupWaiting>(state(std::nullopt, 0, 5000)));
  EXPECT_TRUE(std::holds_alternative<SetupWaiting>(state(std::nullopt, 1000, 1059)));
  EXPECT_TRUE(std::holds_alternative<SetupNoCode>(state(std::nullopt, 1000, 1060)));
  EXPECT_TRUE(std::holds_alternative<SetupWaiting>(
      state(code(997, 2000), 1000, 1010)));  // left from before
  auto shown = state(code(998, 2000), 1000, 1500);
  ASSERT_TRUE(std::holds_alternative<SetupCode>(shown));
  EXPECT_EQ(std::get<SetupCode>(shown).seconds_left, 500);
  EXPECT_EQ(std::get<SetupCode>(state(code(998, 2000), 1000, 2060)).seconds_left, 0);
  EXPECT_TRUE(std::holds_alternative<SetupNoCode>(state(code(998, 2000), 1000, 2061)));
  auto paired = state(PairingNowRecord{NowPaired{"Ann"}, 1500}, 1000, 1600);
  EXPECT_EQ(std::get<SetupPaired>(paired).owner, "Ann");
}

}  // namespace
}  // namespace kestrovan::state

namespace kestrovan::state {
namespace {

using SignOut = TestFolder;

TEST_F(SignOut, RemovesThePairingBoundFilesOnly) {
  auto pairing = put("streamer.json", "{}");
  for (const char* name : {"pairing-now.json", "managed.json", "direct/pin_phones.json",
                           "direct/pin_attempts.json", "direct/pin.json", "games.json"}) {
    put(name, "x");
  }
  remove_pairing_bound_files(pairing);
  remove_pairing_bound_files(pairing);  // nothing left to remove is fine
  for (const char* gone :
       {"pairing-now.json", "managed.json", "direct/pin_phones.json", "direct/pin_attempts.json"}) {
    EXPECT_FALSE(std::filesystem::exists(root_ / gone)) << gone;
  }
  for (const char* kept : {"streamer.json", "direct/pin.json", "games.json"}) {
    EXPECT_TRUE(std::filesystem::exists(root_ / kept)) << kept;
  }
}

}  // namespace
}  // namespace kestrovan::state
