// ICE candidates (RFC 8445 section 5.1, RFC 6544 for TCP, RFC 8839 attribute syntax): the value
// the agent keeps in its candidate lists, its four constructors, the derived foundation, priority
// and texts, and the parser of the far side's candidate attribute. Plain values; the random id
// comes from the calling thread's generator.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ice/ice_error.h"
#include "platform/clock.h"
#include "base/socket_address.h"

namespace kestrovan::ice {

using platform::SteadyTime;
using kestrovan::IpAddress;
using kestrovan::SocketAddress;

enum class CandidateType : uint8_t {
  Unspecified = 0,
  Host = 1,
  ServerReflexive = 2,
  PeerReflexive = 3,
  Relay = 4
};
enum class NetworkType : uint8_t { Unspecified = 0, Udp4 = 1, Udp6 = 2, Tcp4 = 3, Tcp6 = 4 };
enum class TcpType : uint8_t { Unspecified = 0, Active = 1, Passive = 2, SimultaneousOpen = 3 };

std::string_view candidate_type_text(CandidateType t);  // "host", "srflx", ...
std::string_view candidate_type_name(CandidateType t);  // "Host", "ServerReflexive", ...
uint32_t candidate_type_preference(CandidateType t);
std::string_view network_type_text(NetworkType t);  // "udp4", ...
std::string_view network_type_name(NetworkType t);  // "Udp4", ...
std::string_view network_short(NetworkType t);      // "udp", "tcp", "Unspecified"
bool network_type_is_tcp(NetworkType t);
std::string_view tcp_type_text(TcpType t);
TcpType tcp_type_from_text(std::string_view text);
std::vector<NetworkType> all_network_types();

struct CandidateRelatedAddress {
  std::string address;
  uint16_t port = 0;
  bool operator==(const CandidateRelatedAddress&) const = default;
};

struct Candidate {
  std::string id;
  NetworkType network_type = NetworkType::Unspecified;
  CandidateType candidate_type = CandidateType::Unspecified;
  uint16_t component = 0;
  std::string address;
  uint16_t port = 0;
  std::optional<CandidateRelatedAddress> related_address;
  TcpType tcp_type = TcpType::Unspecified;
  SocketAddress resolved_addr;
  std::optional<SteadyTime> last_sent;
  std::optional<SteadyTime> last_received;
  std::string foundation_override;
  uint32_t priority_override = 0;
  std::string network;
  std::optional<std::string> url;
};

struct CandidateConfig {
  std::string candidate_id;
  std::string network;
  std::string address;
  uint16_t port = 0;
  uint16_t component = 0;
  uint32_t priority = 0;
  std::string foundation;
};
struct CandidateHostConfig {
  CandidateConfig base;
  TcpType tcp_type = TcpType::Unspecified;
};
struct CandidateServerReflexiveConfig {
  CandidateConfig base;
  std::string rel_addr;
  uint16_t rel_port = 0;
  std::optional<std::string> url;
};
using CandidateRelayConfig = CandidateServerReflexiveConfig;
struct CandidatePeerReflexiveConfig {
  CandidateConfig base;
  std::string rel_addr;
  uint16_t rel_port = 0;
};

using CandidateResult = Result<Candidate, IceError>;

CandidateResult new_candidate_host(CandidateHostConfig config);
CandidateResult new_candidate_server_reflexive(CandidateServerReflexiveConfig config);
CandidateResult new_candidate_relay(CandidateRelayConfig config);
CandidateResult new_candidate_peer_reflexive(CandidatePeerReflexiveConfig config);

std::string candidate_foundation(const Candidate& c);
uint32_t candidate_priority(const Candidate& c);
std::string marshal_candidate(const Candidate& c);
std::string candidate_text(const Candidate& c);
bool candidate_equal(const Candidate& a, const Candidate& b);
std::optional<CandidateRelatedAddress> candidate_related_address(const Candidate& c);
SocketAddress candidate_base_address(const Candidate& c);
Result<void, IceError> candidate_set_ip(Candidate& c, const IpAddress& ip);
bool candidate_is_relayed(const Candidate& c);

CandidateResult unmarshal_candidate(std::string_view text);
std::string generate_candidate_id();
Result<NetworkType, IceError> determine_network_type(std::string_view network, const IpAddress& ip);

}  // namespace kestrovan::ice
