#include "hub/status_light.h"

namespace kestrovan::hub {

namespace {

// With the link up: a finding of why UDP is blocked is serious only while no session runs on
// another path; a plain UDP block is a warning.
StatusLight light_while_up(const StatusSnapshot& s) {
  if (s.has_udp_findings)
    return s.path ? StatusLight::Yellow : StatusLight::Red;
  return s.udp_blocked ? StatusLight::Yellow : StatusLight::Green;
}

}  // namespace

StatusLight status_light(const StatusSnapshot& s) {
  if (s.suspended)
    return StatusLight::Red;
  switch (s.server_problem) {
    case ServerProblem::Refused:
      return StatusLight::Red;
    case ServerProblem::Certificate:
      if (s.showing_pairing_code || s.link != LinkState::Up)
        return StatusLight::Yellow;
      return light_while_up(s);
    case ServerProblem::None:
      break;
  }
  if (s.showing_pairing_code)
    return StatusLight::Yellow;
  if (s.link != LinkState::Up) {
    return !s.down_for || *s.down_for < kLinkDownRedAfter ? StatusLight::Yellow : StatusLight::Red;
  }
  return light_while_up(s);
}

}  // namespace kestrovan::hub
