// The peer-connection core's two blocks of set-up: the W3C RTCConfiguration (ICE servers and
// policies, certificates), which the application may read back and change, and CoreSettings, the
// core's own settings (ICE timers and limits, the multicast-DNS mode, the crypto provider and the
// few members the driver layer reads). Plain values.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "ice/agent.h"
#include "rtc/dtls_certificate.h"
#include "rtc/stun_crypto.h"
#include "webrtc/core/core_types.h"

namespace kestrovan::webrtc {

enum class RTCBundlePolicy : uint8_t {
  Unspecified = 0,
  Balanced = 1,
  MaxCompat = 2,
  MaxBundle = 3
};
enum class RTCRtcpMuxPolicy : uint8_t { Unspecified = 0, Negotiate = 1, Require = 2 };

// Every media section of a connection travels on one bundled transport with RTCP multiplexed,
// whatever the two policies say: a remote description that does not bundle or does not multiplex
// is refused.
struct RTCConfiguration {
  std::vector<RTCIceServer> ice_servers;
  RTCIceTransportPolicy ice_transport_policy = RTCIceTransportPolicy::All;
  RTCBundlePolicy bundle_policy = RTCBundlePolicy::Balanced;
  RTCRtcpMuxPolicy rtcp_mux_policy = RTCRtcpMuxPolicy::Require;
  std::string peer_identity;
  // Empty: the core makes one certificate when it is created.
  std::vector<std::shared_ptr<const rtc::DtlsCertificate>> certificates;
  uint8_t ice_candidate_pool_size = 0;
};

// The URLs of every server must parse (stun:, stuns:, turn:, turns:) and a TURN server needs a
// user name and a credential (W3C RTCConfiguration validation).
Result<void, WebrtcError> validate_ice_servers(const std::vector<RTCIceServer>& servers);

// Only relay candidates are kept under the Relay policy.
bool policy_is_relay_only(RTCIceTransportPolicy policy);

struct CoreSettings {
  // The driver rebinds its sockets on an ICE restart when set.
  bool rebind_on_ice_restart = false;
  // The agent's multicast-DNS mode. Its byte is the driver's multicast-DNS switch: any mode but
  // Disabled (0) makes the driver bind the multicast-DNS socket.
  ice::MdnsMode multicast_dns_mode = ice::MdnsMode::QueryOnly;
  // The longest TURN allocation refresh interval, handed to the driver's TURN relayer.
  std::optional<Duration> turn_refresh_interval;
  // None: OpenSSL's.
  std::shared_ptr<rtc::CryptoProvider> crypto_provider;

  // ICE timers and limits; none keeps the agent's defaults (5 s, 25 s, 2 s, 200 ms, 0, 500 ms,
  // 1 s, 2 s and 7 requests).
  std::optional<Duration> ice_disconnected_timeout;
  std::optional<Duration> ice_failed_timeout;
  std::optional<Duration> ice_keepalive_interval;
  std::optional<Duration> ice_check_interval;
  std::optional<Duration> ice_host_acceptance_min_wait;
  std::optional<Duration> ice_srflx_acceptance_min_wait;
  std::optional<Duration> ice_prflx_acceptance_min_wait;
  std::optional<Duration> ice_relay_acceptance_min_wait;
  std::optional<uint16_t> ice_max_binding_requests;

  uint8_t multicast_dns_switch() const { return static_cast<uint8_t>(multicast_dns_mode); }
};

// The agent's configuration for these settings, this policy and role.
ice::IceAgentConfig ice_agent_config(const CoreSettings& settings,
                                     RTCIceTransportPolicy policy,
                                     bool controlling);
// The local candidate types the agent keeps under a policy.
std::vector<ice::CandidateType> candidate_types_for(RTCIceTransportPolicy policy);

}  // namespace kestrovan::webrtc
