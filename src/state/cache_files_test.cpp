// games.json and codec-choice.json.
#include <gtest/gtest.h>

#include "base/log.h"
#include "state/codec_choice_file.h"
#include "state/games_file.h"
#include "state/testing/test_folder.h"

namespace kestrovan::state {
namespace {

using GamesFile = TestFolder;

TEST_F(GamesFile, RecordsForgetsAndWritesTheList) {
  auto path = root_ / "games.json";
  LogCapture logs;
  auto store = GamesStore::load(path);
  EXPECT_TRUE(store->games().empty());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(store->remember_game_exe("C:\\Games\\Doom\\doom.exe", 100));
  EXPECT_FALSE(store->remember_game_exe("  c:/games/DOOM/Doom.EXE ", 200));
  EXPECT_FALSE(store->remember_game_exe("   ", 300));
  EXPECT_FALSE(store->remember_game_exe("D:\\Steam\\STEAM.EXE", 300));
  EXPECT_TRUE(store->remember_game_exe("E:\\x.exe", 400));
  EXPECT_EQ(store->games(), (std::vector<Remembered>{{"C:\\Games\\Doom\\doom.exe", 100, 200},
                                                     {"E:\\x.exe", 400, 400}}));
  EXPECT_EQ(slurp(path),
            "{\n  \"games\": [\n    {\n      \"exe\": \"C:\\\\Games\\\\Doom\\\\doom.exe\",\n      "
            "\"first_seen\": 100,\n"
            "      \"last_seen\": 200\n    },\n    {\n      \"exe\": \"E:\\\\x.exe\",\n      "
            "\"first_seen\": 400,\n"
            "      \"last_seen\": 400\n    }\n  ]\n}");
  EXPECT_EQ(GamesStore::load(path)->games(), store->games());
  EXPECT_TRUE(store->forget_game_exe("e:/X.exe"));
  EXPECT_FALSE(store->forget_game_exe("e:/X.exe"));
  EXPECT_TRUE(store->forget_game_exe("C:\\Games\\Doom\\doom.exe"));
  EXPECT_EQ(slurp(path), "{\n  \"games\": []\n}");
  EXPECT_TRUE(logs.messages.empty());
  EXPECT_TRUE(GamesStore::load(std::nullopt)->remember_game_exe("a.exe", 1));
}

TEST_F(GamesFile, DamagedFilesStartOver) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"games":null})", "invalid type: null, expected a sequence"},
      {R"({"games":[{"exe":"a","first_seen":1}]})", "missing field `last_seen`"},
      {R"({"games":[{"exe":"a","first_seen":1.0,"last_seen":1}]})",
       "invalid type: floating point `1.0`, expected i64"},
      {R"({"games":[null]})", "invalid type: null, expected struct Remembered"},
  };
  for (const Case& c : cases) {
    auto path = put("games.json", c.text);
    LogCapture logs;
    EXPECT_TRUE(GamesStore::load(path)->games().empty());
    ASSERT_EQ(logs.messages.size(), 1u) << c.text;
    EXPECT_TRUE(logs.messages[0].starts_with(path.string() + " is unreadable (" + c.error))
        << logs.messages[0];
    EXPECT_TRUE(logs.messages[0].ends_with("): starting over"));
  }
  auto extras =
      de_games_file(R"({"v":9,"games":[{"exe":"a","first_seen":1,"last_seen":2,"x":0}]})");
  ASSERT_TRUE(extras.ok());
  EXPECT_EQ(extras.value().games.size(), 1u);
}

using CodecChoiceFile = TestFolder;

CodecStored sample() {
  CodecStored s;
  s.fingerprint = {"AMD Ryzen 7 5800X 8-Core Processor",
                   16,
                   {{0x10de, 0x2484, "NVIDIA GeForce RTX 3070"}},
                   std::nullopt,
                   "libaom 3.6.0 / measurement 2"};
  s.decision = kDecisionAv1Software;
  s.measurement = Measurement{1280, 720, 8, 12.25, 40.0, 30};
  s.decided_at = 1700000000;
  return s;
}

TEST_F(CodecChoiceFile, WritesNullsAndReadsBack) {
  auto path = root_ / "codec-choice.json";
  CodecStored s = sample();
  s.fingerprint.adapters.clear();
  write_codec_choice_file(path, s);
  EXPECT_EQ(
      slurp(path),
      "{\n  \"fingerprint\": {\n    \"cpu\": \"AMD Ryzen 7 5800X 8-Core Processor\",\n    "
      "\"logical_cores\": 16,\n"
      "    \"adapters\": [],\n    \"av1_hardware_encoder\": null,\n    \"encoder\": \"libaom 3.6.0 "
      "/ measurement 2\"\n"
      "  },\n  \"decision\": \"av1-software\",\n  \"hardware_encoder\": null,\n  \"measurement\": "
      "{\n"
      "    \"width\": 1280,\n    \"height\": 720,\n    \"threads\": 8,\n    \"median_ms\": 12.25,\n"
      "    \"keyframe_ms\": 40.0,\n    \"frames\": 30\n  },\n  \"decided_at\": 1700000000\n}");
  EXPECT_EQ(read_codec_choice(path), s);
  EXPECT_FALSE(read_codec_choice(root_ / "absent.json"));
  write_codec_choice_file(root_ / "no-folder" / "codec-choice.json", s);  // a warning only
}

TEST_F(CodecChoiceFile, UsableDecisionsAndReadingErrors) {
  struct Usable {
    const char* decision;
    bool hardware, measurement, usable;
  };
  const Usable usable[] = {
      {"vp9", false, true, true},          {"vp9", true, true, true},
      {"vp9", false, false, false},        {"av1-software", false, true, true},
      {"av1-hardware", true, false, true}, {"av1-hardware", false, true, false},
      {"VP9", false, true, false},         {"av1", true, true, false},
  };
  for (const Usable& u : usable) {
    CodecStored s = sample();
    s.decision = u.decision;
    if (u.hardware)
      s.hardware_encoder = "AV1 Encoder MFT";
    if (!u.measurement)
      s.measurement.reset();
    EXPECT_EQ(is_usable(s), u.usable) << u.decision;
  }

  std::string text = encode_codec_stored(sample());
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string t = text;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  struct Bad {
    std::string text;
    const char* error;
  };
  const Bad bad[] = {
      {replace("\"median_ms\": 12.25", "\"median_ms\": null"), "invalid type: null, expected f64"},
      {replace("\"logical_cores\": 16", "\"logical_cores\": 4294967296"),
       "invalid value: integer `4294967296`, expected u32"},
      {replace("\"logical_cores\": 16", "\"logical_cores\": -1"),
       "invalid value: integer `-1`, expected u32"},
      {replace("\"frames\": 30", "\"frames\": 12.0"),
       "invalid type: floating point `12.0`, expected u64"},
      {replace(",\n  \"decided_at\": 1700000000", ""), "missing field `decided_at`"},
  };
  for (const Bad& b : bad) {
    auto r = de_codec_stored(b.text);
    ASSERT_FALSE(r.ok()) << b.text;
    EXPECT_TRUE(r.error().message.starts_with(b.error)) << r.error().message;
  }
  auto integer_time = de_codec_stored(replace("\"median_ms\": 12.25", "\"median_ms\": 12"));
  ASSERT_TRUE(integer_time.ok());
  EXPECT_EQ(integer_time.value().measurement->median_ms, 12.0);

  LogCapture logs;
  auto path = put("codec-choice.json", bad[0].text);
  EXPECT_FALSE(read_codec_choice(path));
  ASSERT_EQ(logs.messages.size(), 1u);
  EXPECT_TRUE(logs.messages[0].starts_with(path.string() +
                                           " is unreadable (invalid type: null, expected f64"));
  EXPECT_TRUE(logs.messages[0].ends_with("): measuring again"));
}

}  // namespace
}  // namespace kestrovan::state
