#include "hub/status_light.h"

#include <gtest/gtest.h>

namespace kestrovan::hub {
namespace {

using namespace std::chrono_literals;

TEST(StatusLight, FollowsTheOrderOfItsRules) {
  const StatusSnapshot up{.link = LinkState::Up};
  struct Case {
    const char* name;
    StatusSnapshot snapshot;
    StatusLight light;
  };
  const Case cases[] = {
      {"all well", up, StatusLight::Green},
      {"suspended beats all", {.link = LinkState::Up, .suspended = true}, StatusLight::Red},
      {"refused",
       {.link = LinkState::Up, .server_problem = ServerProblem::Refused},
       StatusLight::Red},
      {"refused while a code shows",
       {.link = LinkState::Up,
        .showing_pairing_code = true,
        .server_problem = ServerProblem::Refused},
       StatusLight::Red},
      {"certificate, link down for long",
       {.down_for = 600s, .link = LinkState::Down, .server_problem = ServerProblem::Certificate},
       StatusLight::Yellow},
      {"certificate with a code",
       {.link = LinkState::Up,
        .showing_pairing_code = true,
        .server_problem = ServerProblem::Certificate},
       StatusLight::Yellow},
      {"certificate, link up: the up rules",
       {.link = LinkState::Up, .server_problem = ServerProblem::Certificate},
       StatusLight::Green},
      {"certificate, link up, findings and no session",
       {.link = LinkState::Up,
        .has_udp_findings = true,
        .server_problem = ServerProblem::Certificate},
       StatusLight::Red},
      {"pairing code", {.link = LinkState::Up, .showing_pairing_code = true}, StatusLight::Yellow},
      {"pairing code beats a long outage",
       {.down_for = 600s, .link = LinkState::Down, .showing_pairing_code = true},
       StatusLight::Yellow},
      {"never connected, no time yet", {.link = LinkState::NeverConnected}, StatusLight::Yellow},
      {"down 59.9 s", {.down_for = 59'900ms, .link = LinkState::Down}, StatusLight::Yellow},
      {"down 60 s", {.down_for = 60s, .link = LinkState::Down}, StatusLight::Red},
      {"never connected for 61 s",
       {.down_for = 61s, .link = LinkState::NeverConnected},
       StatusLight::Red},
      {"findings with a session path",
       {.link = LinkState::Up, .path = 1, .has_udp_findings = true},
       StatusLight::Yellow},
      {"findings without a session",
       {.udp_blocked = true, .link = LinkState::Up, .has_udp_findings = true},
       StatusLight::Red},
      {"udp blocked, no findings",
       {.udp_blocked = true, .link = LinkState::Up},
       StatusLight::Yellow},
      {"a session path alone", {.link = LinkState::Up, .path = 2}, StatusLight::Green},
  };
  for (const Case& c : cases)
    EXPECT_EQ(status_light(c.snapshot), c.light) << c.name;
}

}  // namespace
}  // namespace kestrovan::hub
