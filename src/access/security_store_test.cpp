#include "access/security_store.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "access/testing/security_test_support.h"
#include "platform/files.h"
#include "platform/services.h"

namespace kestrovan::access {
namespace {

namespace fs = std::filesystem;
using testing::ip;
using testing::put;
using testing::slurp;

constexpr int64_t kStoreNow = 1'700'000'000;

class FileStoreTest : public testing::AuditFolder {
 protected:
  fs::path data() const { return machine_.root() / "data" / "host"; }
  fs::path blocks() const { return data() / "blocks.json"; }
  FileSecurityStore store(std::optional<fs::path> audit = std::nullopt) const {
    SecurityConfig config = default_security_config();
    config.audit_path = std::move(audit);
    return FileSecurityStore(data(), config);
  }
  static Block block(Subject s, int64_t until, const char* rule = "rate", uint32_t strikes = 1) {
    return Block{std::move(s), until, rule, strikes};
  }
  uint64_t inode(const fs::path& p) const {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_ino;
  }
  // No temporary files left beside the list.
  void expect_only_the_list() const {
    for (const auto& entry : fs::directory_iterator(data())) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "blocks.json" || name == "blocks.json.lock") << name;
    }
  }
};

TEST_F(FileStoreTest, FirstBlockCreatesTheFolderAndAOneElementList) {
  FileSecurityStore s = store();
  EXPECT_EQ(s.blocks_path(), blocks());
  ASSERT_TRUE(s.store_block(block(SubjectIp{ip("192.0.2.1")}, kStoreNow + 60), kStoreNow).ok());
  auto loaded = s.load_blocks();
  ASSERT_TRUE(loaded.ok()) << loaded.error().joined();
  EXPECT_EQ(loaded.value(), std::vector<Block>{block(SubjectIp{ip("192.0.2.1")}, kStoreNow + 60)});
  EXPECT_EQ(slurp(blocks()).back(), ']');
  expect_only_the_list();

  // jq reads what the store wrote.
  const auto run = testing::run_peer(
      "jq -r '.[0].subject.Ip, .[0].until, .[0].rule, .[0].strikes, length' " + blocks().string());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, fmt::format("192.0.2.1\n{}\nrate\n1\n1\n", kStoreNow + 60));
}

TEST_F(FileStoreTest, StoringReplacesTheSubjectsBlockAndDropsExpiredOnes) {
  FileSecurityStore s = store();
  const Subject from = SubjectAccountFrom{"user1", ip("192.0.2.7")};
  ASSERT_TRUE(s.store_block(block(SubjectAccount{"old"}, kStoreNow + 5), kStoreNow).ok());
  ASSERT_TRUE(s.store_block(block(from, kStoreNow + 100, "login_account", 1), kStoreNow).ok());
  ASSERT_TRUE(s.store_block(block(SubjectIp{ip("::1")}, kStoreNow + 1000), kStoreNow).ok());
  // Later: "old" has expired (until == now no longer holds), the subject's block is replaced.
  ASSERT_TRUE(s.store_block(block(from, kStoreNow + 900, "login_account", 2), kStoreNow + 5).ok());
  auto loaded = s.load_blocks();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded.value(), (std::vector<Block>{block(SubjectIp{ip("::1")}, kStoreNow + 1000),
                                                block(from, kStoreNow + 900, "login_account", 2)}));
  const auto run =
      testing::run_peer("jq -c '[.[] | .subject.AccountFrom // empty]' " + blocks().string());
  EXPECT_EQ(run.out, "[[\"user1\",\"192.0.2.7\"]]\n");
}

TEST_F(FileStoreTest, RemovingAnswersWhetherAnythingWentAndTouchesNothingOtherwise) {
  FileSecurityStore s = store();
  const Subject gone = SubjectIp{ip("192.0.2.9")};
  auto nothing = s.remove_block(gone);  // no folder, no file
  ASSERT_TRUE(nothing.ok());
  EXPECT_FALSE(nothing.value());
  EXPECT_FALSE(fs::exists(data()));

  ASSERT_TRUE(
      s.store_block(block(SubjectAccount{"a"}, kStoreNow - 10), kStoreNow - 20).ok());  // expired
  ASSERT_TRUE(s.store_block(block(gone, kStoreNow + 10), kStoreNow - 20).ok());
  const auto version = s.blocks_version();
  const auto bytes = slurp(blocks());
  const auto file = inode(blocks());
  auto other = s.remove_block(SubjectIp{ip("::ffff:192.0.2.9")});  // another subject
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other.value());
  EXPECT_EQ(s.blocks_version().value(), version.value());
  EXPECT_EQ(inode(blocks()), file);

  auto removed = s.remove_block(gone);
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(removed.value());
  EXPECT_NE(slurp(blocks()), bytes);
  // Expired blocks of other subjects stay on removal.
  EXPECT_EQ(s.load_blocks().value(),
            std::vector<Block>{block(SubjectAccount{"a"}, kStoreNow - 10)});
  expect_only_the_list();
}

TEST_F(FileStoreTest, VersionIsAbsentWithoutAFileAndNewAfterEveryRewrite) {
  FileSecurityStore s = store();
  auto none = s.blocks_version();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value().has_value());
  std::vector<uint64_t> versions;
  // Rewrites much faster than the file-system clock ticks.
  for (int i = 0; i < 30; ++i) {
    const Subject subject = SubjectAccount{fmt::format("a{}", i % 3)};
    ASSERT_TRUE(s.store_block(block(subject, kStoreNow + 100 + i), kStoreNow).ok());
    auto v = s.blocks_version();
    ASSERT_TRUE(v.ok() && v.value());
    versions.push_back(*v.value());
  }
  for (size_t i = 1; i < versions.size(); ++i)
    EXPECT_GT(versions[i], versions[i - 1]) << i;
  // About now, in nanoseconds since 1970.
  EXPECT_GT(versions.back(), uint64_t{1'600'000'000} * 1'000'000'000);
}

TEST_F(FileStoreTest, LoadFailuresNameThePath) {
  FileSecurityStore s = store();
  auto missing = s.load_blocks();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().chain().front(), "reading " + blocks().string());
  EXPECT_GE(missing.error().chain().size(), 2u);

  fs::create_directories(data());
  for (const char* text : {"{\"subject\":1}", "[1]", "not json", "[] []"}) {
    put(blocks(), text);
    auto bad = s.load_blocks();
    ASSERT_FALSE(bad.ok()) << text;
    EXPECT_EQ(bad.error().chain().front(), "parsing " + blocks().string());
    EXPECT_GE(bad.error().chain().size(), 2u);
  }
}

TEST_F(FileStoreTest, AnUnreadableListIsNeverReplaced) {
  FileSecurityStore s = store();
  fs::create_directories(data());
  const std::string broken = "[{\"subject\":{\"Ip\":\"192.0.2.1\"},\"until\":";
  put(blocks(), broken);
  auto stored = s.store_block(block(SubjectIp{ip("192.0.2.2")}, kStoreNow + 5), kStoreNow);
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().chain().front(), "parsing " + blocks().string());
  auto removed = s.remove_block(SubjectIp{ip("192.0.2.1")});
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(slurp(blocks()), broken);
  expect_only_the_list();
}

TEST_F(FileStoreTest, ABlockThatCannotBeWrittenKeepsTheList) {
  FileSecurityStore s = store();
  ASSERT_TRUE(s.store_block(block(SubjectAccount{"a"}, kStoreNow + 5), kStoreNow).ok());
  const std::string before = slurp(blocks());
  auto stored = s.store_block(block(SubjectAccount{"b\xff"}, kStoreNow + 5), kStoreNow);
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().chain().front(), "serializing the blocks");
  EXPECT_EQ(slurp(blocks()), before);
  EXPECT_TRUE(s.load_blocks().ok());
}

TEST_F(FileStoreTest, RewritesMoveANewFileOverTheOld) {
  FileSecurityStore s = store();
  ASSERT_TRUE(s.store_block(block(SubjectAccount{"a"}, kStoreNow + 5), kStoreNow).ok());
  const std::string before = slurp(blocks());
  // A reader that opened the list before a rewrite keeps reading the whole old list.
  std::ifstream reader(blocks(), std::ios::binary);
  const auto file = inode(blocks());
  ASSERT_TRUE(s.store_block(block(SubjectAccount{"b"}, kStoreNow + 5), kStoreNow).ok());
  EXPECT_NE(inode(blocks()), file);
  std::stringstream old;
  old << reader.rdbuf();
  EXPECT_EQ(old.str(), before);
  expect_only_the_list();
}

TEST_F(FileStoreTest, SaveFailuresSayWhere) {
  // The data folder cannot be made: a file stands where its parent should be.
  put(machine_.root() / "plain", "x");
  FileSecurityStore blocked(machine_.root() / "plain" / "host", default_security_config());
  auto stored = blocked.store_block(block(SubjectAccount{"a"}, kStoreNow + 5), kStoreNow);
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().chain().front(),
            "saving blocks to " + (machine_.root() / "plain" / "host" / "blocks.json").string());
  EXPECT_GE(stored.error().chain().size(), 2u);
}

// The machine's files with the move of a finished file over its target failing.
class FailingReplace final : public platform::Files {
 public:
  explicit FailingReplace(std::unique_ptr<platform::Files> real) : real_(std::move(real)) {}
  platform::Outcome<std::unique_ptr<platform::File>> create_new(const fs::path& p,
                                                                platform::AccessKind a) override {
    return real_->create_new(p, a);
  }
  platform::Outcome<> replace(const fs::path&, const fs::path&) override {
    return platform::sys_error(5, "access is denied");
  }
  platform::Outcome<> create_dirs(const fs::path& p, platform::AccessKind a) override {
    return real_->create_dirs(p, a);
  }
  platform::Outcome<> apply_access(const fs::path& p, platform::AccessKind a) override {
    return real_->apply_access(p, a);
  }
  platform::Outcome<platform::AccessSummary> access_of(const fs::path& p) override {
    return real_->access_of(p);
  }
  platform::Outcome<platform::FileFacts> facts(const fs::path& p) override {
    return real_->facts(p);
  }
  platform::Outcome<std::vector<std::string>> list(const fs::path& p) override {
    return real_->list(p);
  }
  platform::Outcome<std::unique_ptr<platform::FileLock>> lock(const fs::path& p,
                                                              bool exclusive,
                                                              platform::SteadyTime d) override {
    return real_->lock(p, exclusive, d);
  }
  platform::Outcome<std::string> read(const fs::path& p) override { return real_->read(p); }
  platform::Outcome<> write_plain(const fs::path& p, std::span<const std::byte> b) override {
    return real_->write_plain(p, b);
  }
  platform::Outcome<> remove(const fs::path& p) override { return real_->remove(p); }

 private:
  std::unique_ptr<platform::Files> real_;
};

TEST_F(FileStoreTest, AFailedSaveKeepsTheListAndLeavesNoTemporaryFile) {
  FileSecurityStore s = store();
  ASSERT_TRUE(s.store_block(block(SubjectAccount{"a"}, kStoreNow + 5), kStoreNow).ok());
  const std::string before = slurp(blocks());
  const auto version = s.blocks_version().value();
  auto& files = machine_.services().files;
  files = std::make_unique<FailingReplace>(std::move(files));
  auto stored = s.store_block(block(SubjectAccount{"b"}, kStoreNow + 5), kStoreNow);
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().joined(),
            "saving blocks to " + blocks().string() + ": access is denied");
  auto removed = s.remove_block(SubjectAccount{"a"});
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().chain().front(), "saving blocks to " + blocks().string());
  EXPECT_EQ(slurp(blocks()), before);
  EXPECT_EQ(s.blocks_version().value(), version);
  expect_only_the_list();
}

TEST_F(FileStoreTest, AuditGoesToTheConfiguredPathOrNowhere) {
  FileSecurityStore without = store();
  EXPECT_EQ(without.audit_log(), nullptr);
  without.append_audit(audit_event_new("pc_pin_set", "u", "d"));
  EXPECT_TRUE(without.recent_audit(10).empty());

  FileSecurityStore with = store(log_path());
  ASSERT_NE(with.audit_log(), nullptr);
  EXPECT_EQ(with.audit_log()->path(), log_path());  // as configured, not inside the data folder
  EXPECT_EQ(with.audit_log()->max_bytes(), 10u * 1'048'576);
  EXPECT_EQ(with.audit_log()->keep(), 5u);
  with.append_audit(audit_event_new("pc_pin_set", "u1", "first"));
  with.append_audit(audit_event_new("pc_pin_cleared", "u2", "second"));
  const auto recent = with.recent_audit(10);
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_NE(recent[0].find("pc_pin_cleared"), std::string::npos);

  SecurityConfig zero = default_security_config();
  zero.audit_path = log_path();
  zero.audit_max_mib = 0;
  EXPECT_EQ(FileSecurityStore(data(), zero).audit_log()->max_bytes(), 1'048'576u);
}

TEST_F(FileStoreTest, CountsAreLeftToTheCaller) {
  FileSecurityStore s = store();
  auto counted = s.count(CountKind::LoginIp, "192.0.2.1", "", kStoreNow, 600);
  ASSERT_TRUE(counted.ok());
  EXPECT_FALSE(counted.value().has_value());
  auto hourly = s.count_hourly(CountKind::PerHour, "192.0.2.1", kStoreNow, 3600, 20);
  ASSERT_TRUE(hourly.ok());
  EXPECT_EQ(hourly.value().verdict, HourlyCount::Verdict::NotCounted);
  const CountKind kinds[] = {CountKind::LoginAccount, CountKind::BadToken};
  EXPECT_TRUE(s.forget(kinds, "192.0.2.1", "u").ok());
  EXPECT_EQ(s.reload_interval(), std::chrono::seconds(0));
  EXPECT_FALSE(fs::exists(data()));
}

TEST_F(FileStoreTest, TwoProcessesStoringAtOnceLoseNoBlock) {
  constexpr int kEach = 40;
  std::vector<pid_t> children;
  for (int w = 0; w < 2; ++w) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      FileSecurityStore s = store();
      for (int i = 0; i < kEach; ++i) {
        const Subject subject = SubjectAccount{fmt::format("w{}-{}", w, i)};
        if (!s.store_block(block(subject, kStoreNow + 1000 + i), kStoreNow).ok())
          _exit(2);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto loaded = store().load_blocks();
  ASSERT_TRUE(loaded.ok()) << loaded.error().joined();
  EXPECT_EQ(loaded.value().size(), 2u * kEach);
  for (int w = 0; w < 2; ++w) {
    for (int i = 0; i < kEach; ++i) {
      const Subject subject = SubjectAccount{fmt::format("w{}-{}", w, i)};
      EXPECT_EQ(std::count_if(loaded.value().begin(), loaded.value().end(),
                              [&](const Block& b) { return b.subject == subject; }),
                1)
          << w << " " << i;
    }
  }
  expect_only_the_list();
}

}  // namespace
}  // namespace kestrovan::access
