// The fixed UDP port: the setting, one holder at a time, the outcomes and the tray's line.
#include "session/paths/fixed_port.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "rtc/testing/coturn_harness.h"
#include "session/paths/testing/turn_tcp_test_support.h"

namespace kestrovan::session {
namespace {

using testing::FieldLogCapture;

const IpAddress kLoopback = *IpAddress::parse("127.0.0.1");

class FixedPortTest : public ::testing::Test {
 protected:
  FixedPortTest() { fixed_port_reset_for_testing(); }
  ~FixedPortTest() override { fixed_port_reset_for_testing(); }
  FieldLogCapture logs{kFixedPortLogTarget};
};

TEST_F(FixedPortTest, ApplyingLogsOnlyChangesAndAChangeForgetsTheOutcome) {
  EXPECT_EQ(fixed_port_menu_text(false), std::nullopt);
  fixed_port_apply(std::nullopt);
  fixed_port_apply(40001);
  fixed_port_apply(40001);
  EXPECT_EQ(logs.messages(),
            std::vector<std::string>{"fixed UDP port for direct connections: 40001"});

  (void)fixed_port_bind(40001, std::nullopt, "s1");
  EXPECT_EQ(fixed_port_snapshot().second, FixedPortOutcome(FixedPortNoRoute{}));
  fixed_port_apply(40002);
  EXPECT_EQ(fixed_port_snapshot(),
            std::make_pair(std::optional<uint16_t>(40002), FixedPortOutcome()));
  fixed_port_apply(std::nullopt);
  EXPECT_EQ(logs.messages().back(), "fixed UDP port for direct connections: off");
  EXPECT_EQ(fixed_port_menu_text(true), std::nullopt);
}

TEST_F(FixedPortTest, NoRouteLeavesThePortUnusedAndTheLinePlain) {
  fixed_port_apply(40003);
  EXPECT_FALSE(fixed_port_bind(40003, std::nullopt, "s1"));
  const auto line = logs.lines().back();
  EXPECT_EQ(line.level, log::Level::Warn);
  EXPECT_EQ(line.message,
            "no address of this PC has a route out: the fixed UDP port 40003 is not used");
  EXPECT_EQ(line.fields.at("session"), "s1");
  EXPECT_EQ(fixed_port_menu_text(false), "Fixed port for direct connections: UDP 40003");
  EXPECT_EQ(fixed_port_menu_text(true), "직접 연결용 고정 포트: UDP 40003");
  EXPECT_EQ(fixed_port_holder(), std::nullopt);
}

// One session at a time: a second one gets "held"; the port is free again once the first drops
// its hold, and a release by a session that no longer holds it changes nothing.
TEST_F(FixedPortTest, OneHolderAtATime) {
  const uint16_t port = rtc::testing::free_udp_port(kLoopback);
  fixed_port_apply(port);
  const std::string p = std::to_string(port);
  {
    auto first = fixed_port_bind(port, kLoopback, "s1");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->address, (SocketAddress{kLoopback, port}));
    EXPECT_EQ(logs.lines().back().message,
              "the fixed UDP port " + p + " on 127.0.0.1: this session's direct candidates use it");
    EXPECT_EQ(logs.lines().back().level, log::Level::Info);
    EXPECT_EQ(fixed_port_holder(), "s1");

    EXPECT_FALSE(fixed_port_bind(port, kLoopback, "s2"));
    EXPECT_EQ(logs.lines().back().message,
              "the fixed UDP port " + p +
                  " is held by another session of this PC: this one uses random ports");
    EXPECT_EQ(logs.lines().back().fields.at("session"), "s2");
    EXPECT_EQ(fixed_port_snapshot().second, FixedPortOutcome(FixedPortHeld{}));

    fixed_port_release("s2");
    EXPECT_EQ(fixed_port_holder(), "s1");
    FixedPortHold moved = std::move(first->hold);
    EXPECT_EQ(fixed_port_holder(), "s1") << "a moved hold still holds";
  }
  EXPECT_EQ(fixed_port_holder(), std::nullopt);
  auto third = fixed_port_bind(port, kLoopback, "s3");
  ASSERT_TRUE(third);
  EXPECT_EQ(fixed_port_snapshot().second,
            FixedPortOutcome(FixedPortInUse{SocketAddress{kLoopback, port}}));
}

TEST_F(FixedPortTest, APortAnotherProgramHoldsIsUnavailable) {
  int other = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const uint16_t port = testing::local_port(other);
  const std::string p = std::to_string(port);
  fixed_port_apply(port);
  EXPECT_FALSE(fixed_port_bind(port, kLoopback, "s1"));
  EXPECT_EQ(logs.lines().back().message, "the fixed UDP port " + p +
                                             " cannot be bound (Address already in use): this "
                                             "session uses random ports");
  EXPECT_EQ(logs.lines().back().level, log::Level::Warn);
  EXPECT_EQ(fixed_port_menu_text(false),
            "Fixed port for direct connections: UDP " + p + " (unavailable)");
  EXPECT_EQ(fixed_port_menu_text(true), "직접 연결용 고정 포트: UDP " + p + " (사용 불가)");
  EXPECT_EQ(fixed_port_holder(), std::nullopt);

  // Free again: a later bind succeeds and the line loses its mark.
  ::close(other);
  auto hold = fixed_port_bind(port, kLoopback, "s2");
  EXPECT_TRUE(hold);
  EXPECT_EQ(fixed_port_menu_text(false), "Fixed port for direct connections: UDP " + p);
}

}  // namespace
}  // namespace kestrovan::session
