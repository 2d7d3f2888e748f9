#include "state/config_paths.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace kestrovan::state {
namespace {

namespace fs = std::filesystem;

class Facts final : public PathFacts {
 public:
  std::optional<fs::path> roaming_app_data() const override { return roaming; }
  std::optional<fs::path> local_app_data() const override { return local; }
  std::optional<fs::path> program_data() const override { return program_data_; }
  std::optional<std::string> user_sid() const override { return sid; }

  std::optional<fs::path> roaming = fs::path("/home/u/AppData/Roaming");
  std::optional<fs::path> local;
  std::optional<fs::path> program_data_ = fs::path("/c/ProgramData");
  std::optional<std::string> sid = "S-1-5-21-7-1001";
};

class ConfigPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = std::make_unique<Facts>();
    facts_ = f.get();
    previous_ = install_path_facts(std::move(f));
  }
  void TearDown() override { install_path_facts(std::move(previous_)); }

  Facts* facts_;
  std::unique_ptr<PathFacts> previous_;
};

TEST_F(ConfigPathsTest, WindowsPathFormComparesSlashCaseAndTrailingSeparators) {
  EXPECT_EQ(to_windows_path("C:/Users/ÉVA/AppData/"), "c:\\users\\éva\\appdata");
  EXPECT_EQ(to_windows_path("a\\b\\\\"), "a\\b");
  EXPECT_EQ(to_windows_path(std::string("x\xff")), "x\xEF\xBF\xBD");
  EXPECT_TRUE(
      is_strictly_inside("C:/ProgramData/KESTROVAN/s/pin.json", "c:\\programdata\\kestrovan"));
  EXPECT_FALSE(is_strictly_inside("c:\\programdata\\kestrovan\\", "c:\\programdata\\kestrovan"));
  EXPECT_FALSE(is_strictly_inside("c:\\programdata\\kestrovan2\\x", "c:\\programdata\\kestrovan"));
}

TEST_F(ConfigPathsTest, FoldersComeFromTheFacts) {
  EXPECT_EQ(streamer_json_path(),
            fs::path("/home/u/AppData/Roaming/Kestrovan/config/streamer.json"));
  EXPECT_EQ(protected_state_dir(), fs::path("/c/ProgramData/Kestrovan/S-1-5-21-7-1001"));
  facts_->roaming.reset();
  EXPECT_EQ(streamer_json_path(), fs::path("streamer.json"));
  facts_->program_data_.reset();
  EXPECT_THROW(protected_state_dir(), Error);
  EXPECT_EQ(pin_folder("/s/streamer.json"), fs::path("/s/direct"));
  EXPECT_EQ(codec_choice_path("/s/pairing.cfg"), fs::path("/s/codec-choice.json"));
}

TEST_F(ConfigPathsTest, UserFoldersFollowTheProjectTriple) {
  facts_->local = fs::path("/home/u/AppData/Local");
  UserFolders k = kestrovan_user_folders();
  EXPECT_EQ(k.config, fs::path("/home/u/AppData/Roaming/Kestrovan/config"));
  EXPECT_EQ(k.data, fs::path("/home/u/AppData/Roaming/Kestrovan/data"));
  EXPECT_EQ(k.local_data, fs::path("/home/u/AppData/Local/Kestrovan/data"));
  EXPECT_EQ(k.cache, fs::path("/home/u/AppData/Local/Kestrovan/cache"));
  EXPECT_EQ(k.local_config, fs::path("/home/u/AppData/Local/Kestrovan/config"));
  EXPECT_EQ(legacy_user_folders().cache, fs::path("/home/u/AppData/Local/morvex/Corvalith/cache"));
  facts_->local.reset();
  EXPECT_FALSE(kestrovan_user_folders().cache);
}

TEST_F(ConfigPathsTest, ResolvesThePairingAndSettingsFiles) {
  auto plain = resolve_config_paths(std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(plain.pairing_file, streamer_json_path());
  EXPECT_EQ(plain.settings_file,
            fs::path("/home/u/AppData/Roaming/Kestrovan/config/streamer.toml"));
  auto moved = resolve_config_paths(std::nullopt, fs::path("/etc/k/pairing.cfg"), std::nullopt);
  EXPECT_EQ(moved.settings_file, fs::path("/etc/k/streamer.toml"));
  auto settings_only = resolve_config_paths(std::nullopt, std::nullopt, fs::path("/x/s.toml"));
  EXPECT_EQ(settings_only.pairing_file, streamer_json_path());
  EXPECT_EQ(settings_only.settings_file, fs::path("/x/s.toml"));

  fs::path d = "/c/ProgramData/Kestrovan/S-1";
  auto own = resolve_config_paths(d, fs::path("/C/PROGRAMDATA/kestrovan/s-1/STREAMER.JSON/"),
                                  std::nullopt);
  EXPECT_EQ(own.pairing_file, d / "streamer.json");
  EXPECT_EQ(own.settings_file, d / "streamer.toml");
  try {
    resolve_config_paths(d, std::nullopt, fs::path("/tmp/other.toml"));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(
        e.joined(),
        "running with administrator rights, Kestrovan reads its settings (--settings) only from "
        "/c/ProgramData/Kestrovan/S-1/streamer.toml (only administrators can change it); "
        "/tmp/other.toml is "
        "not used");
  }
  EXPECT_THROW(resolve_config_paths(d, fs::path("/tmp/streamer.json"), std::nullopt), Error);
}

TEST_F(ConfigPathsTest, RunLevelTable) {
  auto readable = [](const fs::path&) { return true; };
  auto missing = [](const fs::path&) { return false; };
  EXPECT_EQ(decide_run_level(false, false, readable), StartupRunLevel::Ordinary);
  EXPECT_EQ(decide_run_level(true, false, readable), StartupRunLevel::Protected);
  EXPECT_EQ(decide_run_level(true, false, missing), StartupRunLevel::Refused);
  EXPECT_EQ(decide_run_level(true, true, missing), StartupRunLevel::ProtectedByFlag);
  EXPECT_EQ(decide_run_level(false, true, missing), StartupRunLevel::ProtectedByFlag);
  facts_->sid.reset();
  EXPECT_EQ(decide_run_level(true, false, readable), StartupRunLevel::Refused);
}

}  // namespace
}  // namespace kestrovan::state
