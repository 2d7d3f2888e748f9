#include "webrtc/core/configuration.h"

#include <fmt/format.h>

#include "ice/ice_url.h"

namespace kestrovan::webrtc {

Result<void, WebrtcError> validate_ice_servers(const std::vector<RTCIceServer>& servers) {
  for (const auto& server : servers) {
    for (const auto& text : server.urls) {
      auto url = ice::ice_url_parse(text);
      if (!url)
        return Err{core_error(
            fmt::format("the ICE server URL \"{}\" is not valid: {}", text, url.error().text))};
      bool turn = url->scheme == ice::SchemeType::Turn || url->scheme == ice::SchemeType::Turns;
      if (turn && (server.username.empty() || server.credential.empty()))
        return Err{core_error(
            fmt::format("the TURN server \"{}\" needs a user name and a credential", text))};
    }
  }
  return Ok{};
}

bool policy_is_relay_only(RTCIceTransportPolicy policy) {
  return policy == RTCIceTransportPolicy::Relay;
}

std::vector<ice::CandidateType> candidate_types_for(RTCIceTransportPolicy policy) {
  if (policy_is_relay_only(policy))
    return {ice::CandidateType::Relay};
  return {ice::CandidateType::Host, ice::CandidateType::ServerReflexive, ice::CandidateType::Relay};
}

ice::IceAgentConfig ice_agent_config(const CoreSettings& settings,
                                     RTCIceTransportPolicy policy,
                                     bool controlling) {
  ice::IceAgentConfig c;
  c.candidate_types = candidate_types_for(policy);
  c.check_interval = settings.ice_check_interval.value_or(Duration::zero());
  c.disconnected_timeout = settings.ice_disconnected_timeout;
  c.failed_timeout = settings.ice_failed_timeout;
  c.keepalive_interval = settings.ice_keepalive_interval;
  c.host_acceptance_min_wait = settings.ice_host_acceptance_min_wait;
  c.srflx_acceptance_min_wait = settings.ice_srflx_acceptance_min_wait;
  c.prflx_acceptance_min_wait = settings.ice_prflx_acceptance_min_wait;
  c.relay_acceptance_min_wait = settings.ice_relay_acceptance_min_wait;
  c.max_binding_requests = settings.ice_max_binding_requests;
  c.is_controlling = controlling;
  c.multicast_dns_mode = settings.multicast_dns_mode;
  return c;
}

}  // namespace kestrovan::webrtc
