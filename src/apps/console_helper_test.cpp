#include "apps/console_helper.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/testing/recorded_log_test_support.h"
#include "platform/services.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::apps {
namespace {

TEST(StopConsoleQuickEditHelper, KillsAHelperThatIgnoresTheEndOfItsInputAfterTwoSeconds) {
  platform::sim::TestMachine machine;
  RecordedLog log;
  platform::SpawnRequest request;
  request.application = "/bin/sleep";
  request.args = {"30"};
  request.std_handles = platform::StdHandles::PipedInput;
  auto child = platform::processes().spawn(request);
  ASSERT_TRUE(child);
  QuickEditHelper helper{std::move(child).value()};
  const auto began = std::chrono::steady_clock::now();
  stop_console_quickedit_helper(helper);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, std::chrono::seconds(2));
  const auto code = helper.child->wait(std::chrono::milliseconds(0));
  ASSERT_TRUE(code && code->has_value());  // gone and reaped
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Debug);
  EXPECT_EQ(lines[0].target, "kestrovan_streamer::platform::windows::console");
  EXPECT_EQ(lines[0].message, "console helper did not exit in time; stopping it");
}

TEST(StopConsoleQuickEditHelper, ReturnsAsSoonAsTheHelperEndsAtItsInputsEnd) {
  platform::sim::TestMachine machine;
  RecordedLog log;
  platform::SpawnRequest request;
  request.application = "/bin/cat";  // ends at the end of its input
  request.std_handles = platform::StdHandles::PipedInput;
  auto child = platform::processes().spawn(request);
  ASSERT_TRUE(child);
  QuickEditHelper helper{std::move(child).value()};
  stop_console_quickedit_helper(helper);
  const auto code = helper.child->wait(std::chrono::milliseconds(0));
  ASSERT_TRUE(code && code->has_value());
  EXPECT_EQ(**code, 0);
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace kestrovan::apps
