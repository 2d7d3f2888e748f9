#include "hub/goodbye.h"

#include <thread>

#include <gtest/gtest.h>

namespace kestrovan::hub {
namespace {

using namespace std::chrono_literals;

class GoodbyeTest : public ::testing::Test {
 protected:
  GoodbyeTest() { goodbye_reset_for_testing(); }
  ~GoodbyeTest() override { goodbye_reset_for_testing(); }
};

TEST_F(GoodbyeTest, AGoodbyeWhileDisconnectedCountsAsSaid) {
  EXPECT_FALSE(goodbye_begin("sleep"));
  EXPECT_EQ(goodbye_reason(), "sleep");
  EXPECT_TRUE(goodbye_wait(0ms));
  goodbye_clear();
  EXPECT_FALSE(goodbye_reason());
}

TEST_F(GoodbyeTest, AWaiterIsReleasedWhenTheGoodbyeWentOutOrAtItsLimit) {
  goodbye_set_link_up(true);
  EXPECT_TRUE(goodbye_begin("shutdown"));
  EXPECT_FALSE(goodbye_wait(20ms));
  std::thread sayer([] {
    std::this_thread::sleep_for(10ms);
    goodbye_said();
  });
  EXPECT_TRUE(goodbye_wait(5s));
  sayer.join();
  // A later reason replaces the pending one.
  EXPECT_TRUE(goodbye_begin("quit"));
  EXPECT_EQ(goodbye_reason(), "quit");
}

TEST_F(GoodbyeTest, TheRequestWakeUpIsKeptUntilAListenerComes) {
  (void)goodbye_begin("sign_out");
  int woken = 0;
  goodbye_request_notifier().attach([&] { ++woken; });
  EXPECT_EQ(woken, 1);
  (void)goodbye_begin("sign_out");
  EXPECT_EQ(woken, 2);
  goodbye_request_notifier().detach();
}

}  // namespace
}  // namespace kestrovan::hub
