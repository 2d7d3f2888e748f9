#include "access/audit_log.h"

#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "access/audit_event.h"
#include "access/audit_prune.h"
#include "access/testing/audit_test_support.h"

namespace kestrovan::access {
namespace {

namespace fs = std::filesystem;
using testing::AuditFolder;
using testing::lines_of;
using testing::LogCapture;
using testing::put;
using testing::slurp;

AuditEvent at(std::string t, std::string_view kind = "pc_pin_set") {
  AuditEvent e;
  e.t = std::move(t);
  e.event = kind;
  return e;
}

TEST(AuditTime, CivilDatesFromUnixSeconds) {
  struct Case {
    int64_t secs;
    const char* text;
  };
  const Case cases[] = {
      {-1, "1970-01-01T00:00:00Z"},
      {0, "1970-01-01T00:00:00Z"},
      {86'399, "1970-01-01T23:59:59Z"},
      {951'782'400, "2000-02-29T00:00:00Z"},
      {951'868'800, "2000-03-01T00:00:00Z"},
      {1'700'000'000, "2023-11-14T22:13:20Z"},
      {253'402'300'799, "9999-12-31T23:59:59Z"},
      {253'402'300'800, "10000-01-01T00:00:00Z"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(audit_time_text(c.secs), c.text) << c.secs;
}

TEST(AuditEventLine, MembersInOrderAbsentOnesLeftOut) {
  AuditEvent only = at("2000-02-29T00:00:00Z", "login_ok");
  EXPECT_EQ(audit_event_line(only), "{\"t\":\"2000-02-29T00:00:00Z\",\"event\":\"login_ok\"}\n");

  AuditEvent full = only;
  full.detail = "d";
  full.reason = "r";
  full.ip = "192.0.2.7";
  full.user = "";
  EXPECT_EQ(
      audit_event_line(full),
      "{\"t\":\"2000-02-29T00:00:00Z\",\"event\":\"login_ok\",\"user\":\"\",\"ip\":\"192.0.2.7\","
      "\"reason\":\"r\",\"detail\":\"d\"}\n");
}

TEST(AuditEventLine, EscapesKeepOneLine) {
  AuditEvent e = at("2000-02-29T00:00:00Z");
  e.detail = std::string("q\"b\\t\tn\nc\x01/\x7f\xed\x95\x9c", 15);
  EXPECT_EQ(audit_event_line(e),
            "{\"t\":\"2000-02-29T00:00:00Z\",\"event\":\"pc_pin_set\",\"detail\":"
            "\"q\\\"b\\\\t\\tn\\nc\\u0001/"
            "\x7f\xed\x95\x9c\"}\n");
}

class AuditEventNew : public AuditFolder {
 protected:
  AuditEventNew() : AuditFolder({.manual_clock = true}) {}
};

TEST_F(AuditEventNew, StampsThePlatformClockAndKeepsTheUserEvenEmpty) {
  machine_.clock().set_system(platform::SystemTime(std::chrono::seconds(951'782'400)));
  const AuditEvent e = audit_event_new("pc_pin_set", "", "cli");
  EXPECT_EQ(audit_event_line(e),
            "{\"t\":\"2000-02-29T00:00:00Z\",\"event\":\"pc_pin_set\",\"user\":\"\",\"detail\":"
            "\"cli\"}\n");
  machine_.clock().set_system(platform::SystemTime(std::chrono::seconds(-5)));
  EXPECT_EQ(audit_event_base("x").t, "1970-01-01T00:00:00Z");
}

class AuditLogFile : public AuditFolder {};

TEST_F(AuditLogFile, AppendCreatesTheFolderAndWritesLines) {
  AuditLog log = audit_log_new(log_path(), 10, 5);
  EXPECT_FALSE(fs::exists(dir()));  // making a handle touches nothing
  audit_log_append(log, at("2024-01-01T00:00:00Z"));
  audit_log_append(log, at("2024-01-01T00:00:01Z", "pc_pin_cleared"));
  EXPECT_EQ(slurp(log_path()),
            "{\"t\":\"2024-01-01T00:00:00Z\",\"event\":\"pc_pin_set\"}\n"
            "{\"t\":\"2024-01-01T00:00:01Z\",\"event\":\"pc_pin_cleared\"}\n");
}

TEST(AuditLimit, MebibytesSaturateInsteadOfWrapping) {
  struct Case {
    uint64_t mib;
    uint64_t bytes;
  };
  const Case cases[] = {
      {0, 1'048'576},
      {1, 1'048'576},
      {10, 10'485'760},
      {(uint64_t{1} << 44) - 1, ((uint64_t{1} << 44) - 1) << 20},
      {uint64_t{1} << 44, UINT64_MAX},  // 2^64 bytes would wrap to 0
      {(uint64_t{1} << 44) + 1, UINT64_MAX},
      {UINT64_MAX, UINT64_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(audit_limit_bytes(c.mib), c.bytes) << c.mib;
    EXPECT_EQ(AuditLog("x", c.mib, 1).max_bytes(), c.bytes) << c.mib;
  }
}

TEST_F(AuditLogFile, ZeroMibLimitRotatesAtOneMib) {
  AuditLog log = audit_log_new(log_path(), 0, 5);
  EXPECT_EQ(log.max_bytes(), 1'048'576u);
  AuditEvent big = at("2024-01-01T00:00:00Z");
  big.detail = std::string(1'048'576 - 100, 'x');  // the line is just under the limit
  audit_log_append(log, big);
  const uint64_t first = fs::file_size(log_path());
  ASSERT_LT(first, 1'048'576u);
  audit_log_append(log, at("2024-01-01T00:00:01Z"));  // reaches the limit: written, then rotated
  EXPECT_FALSE(fs::exists(log_path()));
  EXPECT_GE(fs::file_size(audit_rotated_path(log_path(), 1)), 1'048'576u);
  audit_log_append(log, at("2024-01-01T00:00:02Z"));
  EXPECT_EQ(slurp(log_path()), "{\"t\":\"2024-01-01T00:00:02Z\",\"event\":\"pc_pin_set\"}\n");
}

TEST_F(AuditLogFile, RotationShiftsOnlyTheCopiesThatExist) {
  fs::create_directories(dir());
  put(audit_rotated_path(log_path(), 1), "old first copy\n");
  AuditLog log = audit_log_new(log_path(), 1, 5);
  AuditEvent big = at("2024-01-01T00:00:00Z");
  big.detail = std::string(1'048'576, 'x');
  audit_log_append(log, big);
  EXPECT_FALSE(fs::exists(log_path()));
  EXPECT_EQ(slurp(audit_rotated_path(log_path(), 1)), audit_event_line(big));
  EXPECT_EQ(slurp(audit_rotated_path(log_path(), 2)), "old first copy\n");
  EXPECT_FALSE(fs::exists(audit_rotated_path(log_path(), 3)));
  EXPECT_FALSE(fs::exists(audit_rotated_path(log_path(), 6)));
}

TEST_F(AuditLogFile, KeepZeroNeverMovesTheFile) {
  AuditLog log = audit_log_new(log_path(), 1, 0);
  AuditEvent big = at("2024-01-01T00:00:00Z");
  big.detail = std::string(1'048'576, 'x');
  audit_log_append(log, big);
  audit_log_append(log, big);
  EXPECT_GT(fs::file_size(log_path()), 2 * 1'048'576u);
  EXPECT_FALSE(fs::exists(audit_rotated_path(log_path(), 1)));
}

TEST_F(AuditLogFile, FailuresAreReportedOnceAndRecoveryOnce) {
  LogCapture capture;
  fs::create_directories(log_path());  // the path names a folder
  AuditLog log = audit_log_new(log_path(), 10, 5);
  audit_log_append(log, at("2024-01-01T00:00:00Z"));
  audit_log_append(log, at("2024-01-01T00:00:01Z"));
  ASSERT_EQ(capture.lines.size(), 1u);
  EXPECT_EQ(
      capture.lines[0].rfind(fmt::format("WARN kestrovan_access::security::audit cannot write the "
                                         "audit log {}: ",
                                         log_path().string()),
                             0),
      0u)
      << capture.lines[0];
  EXPECT_NE(capture.lines[0].find("; audit events are being lost"), std::string::npos);

  fs::remove(log_path());
  audit_log_append(log, at("2024-01-01T00:00:02Z"));  // reopens and writes
  audit_log_append(log, at("2024-01-01T00:00:03Z"));
  ASSERT_EQ(capture.lines.size(), 2u);
  EXPECT_EQ(capture.lines[1],
            fmt::format("INFO kestrovan_access::security::audit the audit log {} is being "
                        "written again",
                        log_path().string()));
  EXPECT_EQ(lines_of(slurp(log_path())).size(), 2u);
}

TEST_F(AuditLogFile, AHandleFollowsThePathAfterAnotherWriterRotated) {
  AuditLog keeper = audit_log_new(log_path(), 1, 3);  // keeps its file open between appends
  AuditLog rotator = audit_log_new(log_path(), 1, 3);
  audit_log_append(keeper, at("2024-01-01T00:00:00Z", "a"));
  AuditEvent big = at("2024-01-01T00:00:01Z", "b");
  big.detail = std::string(1'048'576, 'x');
  audit_log_append(rotator, big);  // rotates the file the keeper holds into copy 1
  audit_log_append(keeper, at("2024-01-01T00:00:02Z", "c"));
  EXPECT_EQ(slurp(log_path()), "{\"t\":\"2024-01-01T00:00:02Z\",\"event\":\"c\"}\n");
  EXPECT_EQ(lines_of(slurp(audit_rotated_path(log_path(), 1))).size(), 2u);
}

TEST_F(AuditLogFile, RecentReadsTheTailNewestFirst) {
  AuditLog log = audit_log_new(log_path(), 10, 5);
  EXPECT_TRUE(audit_log_recent(log, 10).empty());  // missing file

  fs::create_directories(dir());
  // 300,000 bytes: the read starts at byte 37,856, inside the filler line.
  std::string text = "{\"filler\":\"" + std::string(40'000, 'f') + "\"}\n";
  text += "not json\n";
  std::string tail;
  int n = 0;
  while (text.size() + tail.size() < 300'000 - 40) {
    tail += fmt::format("{{\"n\":{}}}\n", n++);
  }
  text += tail;
  text += " [1, 2] \n";
  text.resize(300'000 - 1, ' ');
  text += "\n";
  ASSERT_EQ(text.size(), 300'000u);
  put(log_path(), text);

  const auto entries = audit_log_recent(log, 3);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], "[1, 2]");
  EXPECT_EQ(entries[1], fmt::format("{{\"n\":{}}}", n - 1));
  EXPECT_EQ(entries[2], fmt::format("{{\"n\":{}}}", n - 2));
  const auto all = audit_log_recent(log, 1'000'000);
  EXPECT_EQ(all.size(), static_cast<size_t>(n) + 1);  // neither the cut filler nor "not json"
  EXPECT_EQ(all.back(), "{\"n\":0}");
}

TEST_F(AuditLogFile, RecentReplacesInvalidUtf8) {
  fs::create_directories(dir());
  put(log_path(), "{\"d\":\"a\xff\"}\n");
  const auto entries = audit_log_recent(audit_log_new(log_path(), 10, 5), 5);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], "{\"d\":\"a\xEF\xBF\xBD\"}");
}

// Several processes append while one prunes: the lock around every change of the file set and
// the reopening of a replaced path lose no line. Every second line is old, so that fresh files
// often begin with one and the pruner rewrites them under the writers' open handles.
TEST_F(AuditLogFile, ConcurrentAppendersAndAPrunerLoseNoLine) {
  constexpr int kWriters = 4;
  constexpr int kLinesEach = 300;
  constexpr uint8_t kKeep = 30;
  // Now = 2020 with 30 days: lines of 2030 are current, lines of 2001 are old.
  constexpr uint64_t kNow = 1'577'836'800;
  fs::create_directories(dir());

  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      AuditLog log = audit_log_new(log_path(), 1, kKeep);
      for (int i = 0; i < kLinesEach; ++i) {
        const bool old = i % 2 == 1;
        AuditEvent e = at(old ? "2001-01-01T00:00:00Z" : "2030-01-01T00:00:00Z", "pc_test");
        e.detail = fmt::format("w={} i={} {}", w, i, std::string(8'000, 'p'));
        audit_log_append(log, e);
        // The lock is taken by polling, which is not fair: a writer that appends again at once
        // could keep another one out past the lock's time limit on a loaded machine. Real audit
        // events come seconds apart; a short pause keeps the overlap without the starvation.
        ::usleep(1000);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  const pid_t pruner = fork();
  ASSERT_GE(pruner, 0);
  if (pruner == 0) {
    AuditLog log = audit_log_new(log_path(), 1, kKeep);
    // Each pruning rewrites every kept file; a few dozen of them overlap the writers enough, and
    // more would keep the writers waiting past the lock's time limit on a loaded machine (such a
    // wait loses its line, as the log is meant to).
    for (int i = 0; i < 25; ++i) {
      if (!audit_log_prune(log, 30, kNow).ok())
        _exit(2);
      ::usleep(10'000);
    }
    _exit(0);
  }
  children.push_back(pruner);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::multiset<std::string> current;
  ASSERT_FALSE(fs::exists(audit_rotated_path(log_path(), kKeep)));  // no copy fell off the end
  for (int n = 0; n < kKeep; ++n) {
    const fs::path f =
        n == 0 ? log_path() : audit_rotated_path(log_path(), static_cast<uint8_t>(n));
    if (!fs::exists(f))
      continue;
    for (const std::string& line : lines_of(slurp(f))) {
      const size_t w = line.find("w=");
      ASSERT_NE(w, std::string::npos) << line.substr(0, 80);
      if (line.find("2030-") == std::string::npos)
        continue;
      current.insert(line.substr(w, line.find(' ', line.find("i=")) - w));
    }
  }
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kLinesEach; i += 2) {
      EXPECT_EQ(current.count(fmt::format("w={} i={}", w, i)), 1u) << w << " " << i;
    }
  }
}

}  // namespace
}  // namespace kestrovan::access
