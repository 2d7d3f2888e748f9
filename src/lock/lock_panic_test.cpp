// The lock processes' panic report: a failed check or an exception leaving a thread logs the
// role and the place, never the message, and ends the process with exit code 101.
#include <cstdio>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/check.h"
#include "base/log.h"
#include "lock/lock_panic.h"

namespace kestrovan::lock {
namespace {

// Writes every record as "message name=value ..." on standard error, where the death test
// reads it.
class PanicStderrLog final : public log::Sink {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(const log::Record& r) override {
    std::string line(r.message);
    for (const log::Field& f : r.fields)
      line += " " + std::string(f.name) + "=" + f.value;
    std::fprintf(stderr, "%s\n", line.c_str());
  }
};

void fail_a_check(std::string_view role) {
  static PanicStderrLog sink;
  log::replace_sink_for_testing(&sink);
  install_lock_panic_hook(role);
  CHECK(role.empty());
}

void throw_from_a_thread(std::string_view role) {
  static PanicStderrLog sink;
  log::replace_sink_for_testing(&sink);
  install_lock_panic_hook(role);
  std::thread([] { throw std::runtime_error("secret detail"); }).join();
}

TEST(LockPanicTest, ChecksAndEscapingExceptionsEndTheProcessWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fail_a_check("service"), ::testing::ExitedWithCode(101),
              "lock process panicked role=service file=lock_panic_test.cpp line=[0-9]+ column=0");
  EXPECT_EXIT(fail_a_check("helper"), ::testing::ExitedWithCode(101),
              "lock process panicked role=helper file=lock_panic_test.cpp");
  EXPECT_EXIT(throw_from_a_thread("helper"), ::testing::ExitedWithCode(101),
              "lock process panicked role=helper file=unknown line=0 column=0");
}

TEST(LockPanicTest, FileNamesAreTheLastComponentOrUnknown) {
  EXPECT_EQ(panic_file_name("src/lock/lock_service.cpp"), "lock_service.cpp");
  EXPECT_EQ(panic_file_name(R"(C:\src\lock\lock_helper.cpp)"), "lock_helper.cpp");
  EXPECT_EQ(panic_file_name(nullptr), "unknown");
  EXPECT_EQ(panic_file_name(""), "unknown");
  EXPECT_EQ(panic_file_name("src/\xff\xfe.cpp"), "unknown");
}

}  // namespace
}  // namespace kestrovan::lock
