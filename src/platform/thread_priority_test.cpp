#include "platform/thread_priority.h"

#include <gtest/gtest.h>

#include <thread>

namespace kestrovan::platform {
namespace {

TEST(ThreadPriority, LoweredThreadAndItsLaterThreadsRunIdleOthersDoNot) {
  ASSERT_FALSE(current_thread_is_idle());
  bool lowered_ok = false, idle_after = false, child_idle = false;
  std::thread worker([&] {
    const auto lowered = lower_current_thread_to_idle();
    lowered_ok = lowered.ok();
    idle_after = current_thread_is_idle();
    // An encoder's workers are started after the lowering: they inherit it.
    std::thread child([&] { child_idle = current_thread_is_idle(); });
    child.join();
  });
  worker.join();
  EXPECT_TRUE(lowered_ok);
  EXPECT_TRUE(idle_after);
  EXPECT_TRUE(child_idle);
  // The caller's own thread keeps its priority.
  EXPECT_FALSE(current_thread_is_idle());
}

}  // namespace
}  // namespace kestrovan::platform
