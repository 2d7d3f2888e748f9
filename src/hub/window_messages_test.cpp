#include "hub/window_messages.h"

#include <gtest/gtest.h>

namespace kestrovan::hub {
namespace {

protocol::StreamerToServer rule(int n) {
  protocol::to_server::WindowRule message;
  message.rule.app = "app" + std::to_string(n);
  return message;
}

TEST(WindowMessages, KeepsTheNewest50OldestFirst) {
  WindowMessageQueue queue;
  for (int i = 0; i < 60; ++i)
    queue.push(rule(i));
  const auto taken = queue.take_all();
  ASSERT_EQ(taken.size(), 50u);
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(taken[i], rule(i + 10)) << i;
  EXPECT_TRUE(queue.take_all().empty());
}

TEST(WindowMessages, WakeUpWithoutListenerIsKept) {
  WindowMessageQueue queue;
  queue.push(rule(1));
  queue.push(rule(2));
  int wakes = 0;
  queue.notifier().attach([&] { ++wakes; });
  EXPECT_EQ(wakes, 1);  // one stored wake-up for both pushes
  queue.push(rule(3));
  EXPECT_EQ(wakes, 2);
  queue.notifier().detach();
  EXPECT_EQ(queue.take_all().size(), 3u);
}

}  // namespace
}  // namespace kestrovan::hub
