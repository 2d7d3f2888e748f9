#include "core/logging.h"

#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "platform/sim/testing/testing.h"

namespace kestrovan::core {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// 2025-03-01T09:30:05.123456Z
const platform::SystemTime kTime =
    platform::SystemTime(std::chrono::seconds(1'740'821'405) + std::chrono::microseconds(123'456));

std::string strip_ansi(const std::string& text) {
  return std::regex_replace(text, std::regex("\x1b\\[[0-9;]*m"), "");
}

TEST(LogLineTest, TimeIsUtcRfc3339WithMicroseconds) {
  EXPECT_EQ(format_log_time(kTime), "2025-03-01T09:30:05.123456Z");
  EXPECT_EQ(format_log_time(platform::SystemTime{}), "1970-01-01T00:00:00.000000Z");
  EXPECT_EQ(format_log_time(platform::SystemTime(std::chrono::nanoseconds(999))),
            "1970-01-01T00:00:00.000000Z");
}

TEST(LogLineTest, PlainLineHasTimeLevelSpansTargetMessageAndFields) {
  std::vector<log::Field> outer_fields = {{"session", "s1"}, {"n", 2}};
  std::vector<log::Field> no_fields;
  log::Record record{log::Level::Info,
                     "kestrovan_streamer::hub",
                     "connected",
                     {{"server", "https://h"}, {"attempt", 3}},
                     {{"session", &outer_fields}, {"offer", &no_fields}}};
  EXPECT_EQ(format_record_line(record, kTime, false),
            "2025-03-01T09:30:05.123456Z  INFO session{session=s1 n=2}:offer: "
            "kestrovan_streamer::hub: connected server=https://h attempt=3\n");
  // The same line as the base front end's plain body, behind the time.
  EXPECT_EQ(format_record_line(record, kTime, false),
            format_log_time(kTime) + " " + log::format_body(record) + "\n");

  log::Record bare{log::Level::Error, "t", "m", {}, {}};
  EXPECT_EQ(format_record_line(bare, kTime, false), "2025-03-01T09:30:05.123456Z ERROR t: m\n");
  bare.level = log::Level::Warn;
  EXPECT_EQ(format_record_line(bare, kTime, false), "2025-03-01T09:30:05.123456Z  WARN t: m\n");
}

TEST(LogLineTest, ColouredLineIsThePlainLineWithStyles) {
  log::Record record{log::Level::Warn, "t", "m", {{"a", 1}}, {}};
  const std::string coloured = format_record_line(record, kTime, true);
  EXPECT_NE(coloured.find('\x1b'), std::string::npos);
  EXPECT_EQ(strip_ansi(coloured), format_record_line(record, kTime, false));
}

TEST(LogSinkTest, ConsoleAndFileGetTheSameFilteredRecordsWithSpans) {
  platform::sim::TestMachine machine({.manual_clock = true});
  machine.clock().set_system(kTime);
  std::string console;
  const fs::path file = machine.root() / "logs" / "streamer.log";
  LogSink sink(*LogFilter::parse("info,noisy=off"), /*console_colour=*/true,
               std::make_unique<RotatingLogFile>(file),
               [&](std::string_view line) { console += line; });
  auto* previous = log::replace_sink_for_testing(&sink);
  {
    log::Span span("session", {{"id", 7}});
    KLOG_INFO("kestrovan_streamer::session", "started", {"app", "Game"});
    KLOG_DEBUG("kestrovan_streamer::session", "dropped");
    KLOG_ERROR("noisy::x", "dropped too");
  }
  log::replace_sink_for_testing(previous);

  const std::string expected =
      "2025-03-01T09:30:05.123456Z  INFO session{id=7}: kestrovan_streamer::session: started "
      "app=Game\n";
  EXPECT_EQ(strip_ansi(console), expected);
  std::ifstream in(file);
  std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, expected);  // no colour codes in the file
}

class RotatingLogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = machine_.root() / "log";
    file_ = dir_ / "streamer.log";
  }
  static std::string content(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static void fill(const fs::path& p, size_t size, char c) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << std::string(size, c);
  }
  RotatingLogFile make() {
    return RotatingLogFile(file_, [this](std::string_view line) { reports_.emplace_back(line); });
  }

  platform::sim::TestMachine machine_;
  fs::path dir_, file_;
  std::vector<std::string> reports_;
};

TEST_F(RotatingLogFileTest, WritingIntoAFreshFolderCreatesItAndTheFile) {
  auto log = make();
  log.write("one\n");
  log.write("");
  log.write("two\n");
  EXPECT_EQ(content(file_), "one\ntwo\n");
  EXPECT_TRUE(reports_.empty());
}

TEST_F(RotatingLogFileTest, RecordThatCrossesTheLimitStaysInTheOldFileAndTheNextOneRotates) {
  fs::create_directories(dir_);
  fill(file_, 10'485'700, 'a');
  auto log = make();
  const std::string record(200, 'b');
  log.write(record);
  EXPECT_EQ(fs::file_size(file_), 10'485'900u);
  EXPECT_FALSE(fs::exists(log.older(1)));
  log.write("next\n");
  EXPECT_EQ(fs::file_size(log.older(1)), 10'485'900u);
  EXPECT_EQ(content(file_), "next\n");
  EXPECT_FALSE(fs::exists(log.older(2)));  // missing older files cause nothing
  EXPECT_TRUE(reports_.empty());
}

TEST_F(RotatingLogFileTest, AFileAtExactlyTheLimitRotatesBeforeTheNextRecord) {
  fs::create_directories(dir_);
  fill(file_, RotatingLogFile::kSizeLimit - 1, 'a');
  auto log = make();
  log.write("x");  // now exactly at the limit
  EXPECT_EQ(fs::file_size(file_), RotatingLogFile::kSizeLimit);
  log.write("y");
  EXPECT_EQ(fs::file_size(log.older(1)), RotatingLogFile::kSizeLimit);
  EXPECT_EQ(content(file_), "y");
}

TEST_F(RotatingLogFileTest, RotationShiftsTheOlderFilesAndDropsTheOldest) {
  fs::create_directories(dir_);
  fill(file_, RotatingLogFile::kSizeLimit, '0');
  auto log = make();
  fill(log.older(1), 1, '1');
  fill(log.older(2), 2, '2');
  fill(log.older(3), 3, '3');
  // A file already past the limit at start receives one more record before the first rotation.
  log.write("z");
  EXPECT_EQ(fs::file_size(file_), RotatingLogFile::kSizeLimit + 1);
  log.write("new");
  EXPECT_EQ(content(file_), "new");
  EXPECT_EQ(fs::file_size(log.older(1)), RotatingLogFile::kSizeLimit + 1);
  EXPECT_EQ(content(log.older(2)), "1");
  EXPECT_EQ(content(log.older(3)), "22");
  EXPECT_FALSE(fs::exists(log.older(4)));
}

TEST_F(RotatingLogFileTest, AnUnwritableFolderIsReportedOncePerRunOfFailuresAndRecovers) {
  // A regular file where the log folder should be: neither the folder nor FILE can be made, even
  // for root.
  fill(dir_, 1, 'x');
  auto log = make();
  for (int i = 0; i < 5; ++i)
    log.write("lost\n");
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].rfind("cannot write the log file " + file_.string() + ": ", 0), 0u);
  EXPECT_EQ(reports_[0].back(), '\n');

  fs::remove(dir_);
  log.write("back\n");
  EXPECT_EQ(content(file_), "back\n");
  EXPECT_EQ(reports_.size(), 1u);

  // A later failure is reported again.
  fs::remove_all(dir_);
  fill(dir_, 1, 'x');
  log.write("rotate away\n");  // the open file still takes it
  log.write(std::string(RotatingLogFile::kSizeLimit, 'q'));
  log.write("after rotation\n");  // FILE cannot be moved or reopened
  log.write("still failing\n");
  EXPECT_EQ(reports_.size(), 2u);
}

TEST(LoggingInitTest, SecondInstallEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        platform::sim::TestMachine machine;
        init_logging(std::nullopt, kServiceLogFilter);
        init_logging(std::nullopt, kServiceLogFilter);
      },
      "failed to set global default subscriber");
}

TEST(LoggingInitTest, UninstallLogLivesInTheUsersTemporaryFolder) {
  platform::sim::TestMachine machine;
  unsetenv("TMP");
  unsetenv("TEMP");
  EXPECT_EQ(uninstall_log_path(), machine.root() / "drive_c/Users/kv-user/AppData/Local/Temp" /
                                      "Kestrovan-uninstall.log");
}

}  // namespace
}  // namespace kestrovan::core
