#include "hub/status_light.h"

namespace kestrovan::hub {

namespace {

// With the link up: a finding of why UDP is blocked is serious only while no session runs on
// another path; a plain UDP block is a warning.
uint8_t light_while_up(const StatusSnapshot& s) {
  if (s.has_udp_findings)
    return s.path ? 1 : 2;
  return s.udp_blocked ? 1 : 0;
}

}  // namespace

uint8_t light_mark(const StatusSnapshot& s) {
  if (s.suspended)
    return 3;
  switch (s.server_problem) {
    case ServerProblem::Refused:
      return 2;
    case ServerProblem::Certificate:
      if (s.showing_pairing_code || s.link != LinkState::Up)
        return 1;
      return light_while_up(s);
    case ServerProblem::None:
      break;
  }
  if (s.showing_pairing_code)
    return 1;
  if (s.link != LinkState::Up)
    return !s.down_for || *s.down_for < kLinkDownRedAfter ? 1 : 2;
  return light_while_up(s);
}

StatusLight status_light(const StatusSnapshot& s) {
  switch (light_mark(s)) {
    case 0:
      return StatusLight::Green;
    case 1:
      return StatusLight::Yellow;
    default:
      return StatusLight::Red;
  }
}

}  // namespace kestrovan::hub
