#include "hub/hub_status_board.h"

#include <gtest/gtest.h>

#include "hub/status_board.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::hub {
namespace {

TEST(BoardHubStatus, WritesTheLinksStateOnTheProcessBoard) {
  platform::sim::TestMachine machine({.manual_clock = true});
  auto status = make_board_hub_status();

  status->set_refused(LinkRefusal::CertificateProblem);
  EXPECT_EQ(status_refused(), ServerProblem::Certificate);
  status->set_refused(LinkRefusal::Refused);
  EXPECT_EQ(status_refused(), ServerProblem::Refused);

  status->set_account(std::string("alice"), true);
  EXPECT_TRUE(status->account_suspended());
  EXPECT_EQ(status_account().owner, "alice");
  status->set_account(std::nullopt, false);
  EXPECT_FALSE(status->account_suspended());

  status->set_label("Connecting…");
  EXPECT_EQ(status_label(), "Connecting…");
  EXPECT_EQ(status_session_detail(), std::nullopt);
}

}  // namespace
}  // namespace kestrovan::hub
