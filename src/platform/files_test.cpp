#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/services.h"

namespace kestrovan::platform {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("kestrovan-files-{}", ::getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto s = std::make_unique<Services>();
    auto clock = std::make_unique<ManualClock>();
    clock_ = clock.get();
    s->clock = std::move(clock);
    s->files = make_linux_files("S-1-5-21-9-1001");
    scope_.emplace(std::move(s));
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  ManualClock* clock_ = nullptr;
  std::optional<ScopedServices> scope_;
};

TEST_F(FilesTest, ExclusiveCreationAndWindowsCodes) {
  auto path = dir_ / "a.json";
  auto file = files().create_new(path, AccessKind::UserOnly);
  ASSERT_TRUE(file.ok());
  auto again = files().create_new(path, AccessKind::UserOnly);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code, win::kFileExists);
  EXPECT_EQ(files().read(dir_ / "missing").error().code, win::kFileNotFound);
  EXPECT_EQ(files().remove(dir_ / "missing").error().code, win::kFileNotFound);
  EXPECT_FALSE(files().facts(dir_ / "missing").value().exists);
}

TEST_F(FilesTest, AContendedLockTimesOutOnThePlatformClock) {
  auto target = dir_ / "pin.json";
  auto held = files().lock(target, true, clock_->steady_now());
  ASSERT_TRUE(held.ok());
  auto second = files().lock(target, true, clock_->steady_now());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().code, win::kTimeout);
  held.value().reset();
  EXPECT_TRUE(files().lock(target, true, clock_->steady_now()).ok());
}

TEST_F(FilesTest, ModesReadBackAsAccessSummaries) {
  auto path = dir_ / "f";
  ASSERT_TRUE(files().write_plain(path, {}).ok());
  ::chmod(path.c_str(), 0754);
  auto summary = files().access_of(path);
  ASSERT_TRUE(summary.ok());
  std::string owner = ::geteuid() == 0 ? "S-1-5-18" : "S-1-5-21-9-1001";
  EXPECT_EQ(summary.value().owner_sid, owner);
  ASSERT_EQ(summary.value().entries.size(), 3u);
  EXPECT_EQ(summary.value().entries[0],
            (AccessEntry{AccessEntry::Type::Allow, owner, 0x1f01ff, 0}));
  EXPECT_EQ(summary.value().entries[1].mask, 0x1200a9u);
  EXPECT_EQ(summary.value().entries[2],
            (AccessEntry{AccessEntry::Type::Allow, "S-1-5-32-545", 0x1200a9, 0}));
  ASSERT_TRUE(files().create_dirs(dir_ / "x" / "y", AccessKind::UserOnly).ok());
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "x" / "y").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace kestrovan::platform
