#include "access/audit_prune.h"

#include <chrono>

#include <gtest/gtest.h>

#include "access/testing/audit_test_support.h"

namespace kestrovan::access {
namespace {

namespace fs = std::filesystem;
using testing::AuditFolder;
using testing::put;
using testing::slurp;

// 2024-03-01T00:00:00Z; with 10 days the cutoff is 2024-02-20T00:00:00Z.
constexpr uint64_t kNow = 1'709'251'200;
constexpr char kOld[] = "{\"t\":\"2024-02-19T23:59:59Z\",\"event\":\"pc_pin_set\"}\n";
constexpr char kNew[] = "{\"t\":\"2024-02-20T00:00:00Z\",\"event\":\"pc_pin_set\"}\n";

TEST(AuditLineTime, ReadsOnlyTheTMember) {
  struct Case {
    const char* line;
    std::optional<std::string> t;
  };
  const Case cases[] = {
      {"{\"t\":\"x\",\"event\":5,\"other\":{\"deep\":[1,{}]}}\n", "x"},
      {"{\"event\":\"e\",\"t\":\"y\"} \r\n", "y"},
      {"[\"z\"]", "z"},
      {"[\"z\",\"w\"]", std::nullopt},
      {"{\"t\":1}", std::nullopt},
      {"{\"t\":\"a\",\"t\":\"b\"}", std::nullopt},
      {"{\"event\":\"e\"}", std::nullopt},
      {"{\"t\":\"a\"} x", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(audit_line_time(c.line), c.t) << c.line;
}

class AuditPrune : public AuditFolder {
 protected:
  AuditPrune() { fs::create_directories(dir()); }
  fs::path copy(uint8_t n) const { return audit_rotated_path(log_path(), n); }
  static void age(const fs::path& p, uint64_t unix_secs) {
    const auto sys = std::chrono::system_clock::time_point(std::chrono::seconds(unix_secs));
    fs::last_write_time(p, std::chrono::file_clock::from_sys(sys));
  }
  PruneCounts prune(AuditLog& log, uint32_t days = 10) {
    auto counts = audit_log_prune(log, days, kNow);
    EXPECT_TRUE(counts.ok());
    return counts.ok() ? counts.value() : PruneCounts{};
  }
};

TEST_F(AuditPrune, ZeroDaysTouchesNothing) {
  put(log_path(), kOld);
  age(log_path(), 0);
  AuditLog log = audit_log_new(log_path(), 10, 5);
  EXPECT_EQ(prune(log, 0), (PruneCounts{0, 0}));
  EXPECT_EQ(slurp(log_path()), kOld);
}

TEST_F(AuditPrune, OldFilesGoWholeAndNewerFirstLinesKeepTheirFile) {
  put(log_path(), std::string(kNew) + kOld);  // a later old line is not looked at
  put(copy(1), std::string(kOld) + kOld + kNew + kOld);
  put(copy(2), "unreadable by design\x01\n");  // old by its last write: deleted, not read
  age(copy(2), kNow - 11 * 86'400);
  put(copy(3), std::string(kOld) + kOld);  // all lines old, written recently
  put(copy(6), kOld);                      // beyond keep
  age(copy(6), 0);
  AuditLog log = audit_log_new(log_path(), 10, 5);

  EXPECT_EQ(prune(log), (PruneCounts{4, 1}));
  EXPECT_EQ(slurp(log_path()), std::string(kNew) + kOld);
  EXPECT_EQ(slurp(copy(1)), std::string(kNew) + kOld);
  EXPECT_FALSE(fs::exists(copy(2)));
  ASSERT_TRUE(fs::exists(copy(3)));
  EXPECT_EQ(fs::file_size(copy(3)), 0u);
  EXPECT_EQ(slurp(copy(6)), kOld);
  EXPECT_FALSE(fs::exists(dir() / "audit.log.1.tmp"));
}

TEST_F(AuditPrune, UnreadableLeadingLinesAreDropped) {
  put(log_path(),
      std::string("garbage\n{\"event\":\"no time\"}\n") + kOld + kNew + "garbage again\n");
  AuditLog log = audit_log_new(log_path(), 10, 5);
  EXPECT_EQ(prune(log), (PruneCounts{3, 0}));
  EXPECT_EQ(slurp(log_path()), std::string(kNew) + "garbage again\n");
}

TEST_F(AuditPrune, EmptyFilesAndFoldersAreLeftAlone) {
  put(log_path(), "");
  fs::create_directories(copy(1));
  AuditLog log = audit_log_new(log_path(), 10, 5);
  EXPECT_EQ(prune(log), (PruneCounts{0, 0}));
  EXPECT_TRUE(fs::exists(log_path()));
  EXPECT_TRUE(fs::is_directory(copy(1)));
}

TEST_F(AuditPrune, AppendsAfterPruningGoToTheRewrittenFile) {
  AuditLog log = audit_log_new(log_path(), 10, 5);
  put(log_path(), kOld);
  AuditEvent e;
  e.t = "2024-02-29T00:00:00Z";
  e.event = "pc_pin_cleared";
  audit_log_append(log, e);  // the handle now holds the file open
  EXPECT_EQ(prune(log), (PruneCounts{1, 0}));
  audit_log_append(log, e);
  EXPECT_EQ(slurp(log_path()), audit_event_line(e) + audit_event_line(e));
}

}  // namespace
}  // namespace kestrovan::access
