// The ICE agent (RFC 8445) of one peer connection: local and remote candidates, candidate pairs,
// connectivity checks, nomination and selection (with the fast-nomination policy on the
// controlling side), keepalive, and the connection state.
//
// Sans-I/O: every operation takes the caller's monotonic `now`; what the agent wants sent or
// reported waits in two queues (outbound datagrams, events) that the caller drains. No thread,
// socket, timer or lock of its own: the owner (the stack's ICE transport) serialises every call.
//
// Inbound binding requests are authenticated (USERNAME and MESSAGE-INTEGRITY with the local
// password) before anything in them is acted on, role-conflict attributes included; success
// responses are authenticated with the remote password before they are matched. A request that
// comes before the far side's credentials (the offerer hears the answerer's checks before the
// answer) is answered on the local password alone and kept; the rest of its handling runs when
// the credentials come (RFC 8445 section 7.3).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "ice/candidate.h"
#include "ice/ice_attributes.h"
#include "ice/ice_error.h"
#include "ice/ice_url.h"
#include "ice/mdns.h"
#include "rtc/stun_crypto.h"
#include "rtc/stun_message.h"

namespace kestrovan::ice {

using Duration = std::chrono::nanoseconds;

inline constexpr Duration kDefaultCheckInterval = std::chrono::milliseconds(200);
inline constexpr Duration kDefaultDisconnectedTimeout = std::chrono::seconds(5);
inline constexpr Duration kDefaultFailedTimeout = std::chrono::seconds(25);
inline constexpr Duration kDefaultKeepaliveInterval = std::chrono::seconds(2);
inline constexpr Duration kDefaultHostAcceptanceWait = Duration::zero();
inline constexpr Duration kDefaultSrflxAcceptanceWait = std::chrono::milliseconds(500);
inline constexpr Duration kDefaultPrflxAcceptanceWait = std::chrono::seconds(1);
inline constexpr Duration kDefaultRelayAcceptanceWait = std::chrono::seconds(2);
inline constexpr uint16_t kDefaultMaxBindingRequests = 7;
// A pending binding request is forgotten after this long.
inline constexpr Duration kBindingRequestLifetime = std::chrono::seconds(4);
// The window after a selection in which the controlling side watches the selected pair.
inline constexpr std::chrono::seconds kSelectionWatchWindow{30};
// Bounds RFC 8445 asks for (section 6.1.2.5 limits the check list; the far side, authenticated or
// not, must not grow the agent's lists without end): remote candidates and candidate pairs.
inline constexpr size_t kMaxRemoteCandidates = 100;
inline constexpr size_t kMaxCandidatePairs = 500;
// Binding requests kept while the far side's credentials are unknown, one a path.
inline constexpr size_t kMaxEarlyChecks = 32;

enum class CandidatePairState : uint8_t {
  Unspecified = 0,
  Waiting = 1,
  InProgress = 2,
  Failed = 3,
  Succeeded = 4
};
std::string_view candidate_pair_state_text(CandidatePairState s);

enum class IceConnectionState : uint8_t {
  Unspecified = 0,
  New = 1,
  Checking = 2,
  Connected = 3,
  Completed = 4,
  Failed = 5,
  Disconnected = 6,
  Closed = 7,
};
std::string_view ice_connection_state_text(IceConnectionState s);

enum class IceTransport : uint8_t { Udp, Tcp };
std::string_view ice_transport_text(IceTransport t);  // "UDP", "TCP"

struct IceAgentConfig {
  std::vector<IceUrl> urls;
  std::string local_ufrag;
  std::string local_pwd;
  std::string multicast_dns_host_name;
  std::vector<CandidateType> candidate_types;
  std::vector<NetworkType> network_types;
  Duration check_interval = Duration::zero();
  std::optional<Duration> multicast_dns_query_timeout;
  std::optional<Duration> disconnected_timeout;
  std::optional<Duration> failed_timeout;
  std::optional<Duration> keepalive_interval;
  std::optional<Duration> host_acceptance_min_wait;
  std::optional<Duration> srflx_acceptance_min_wait;
  std::optional<Duration> prflx_acceptance_min_wait;
  std::optional<Duration> relay_acceptance_min_wait;
  std::optional<uint16_t> max_binding_requests;
  bool is_controlling = false;
  bool lite = false;
  MdnsMode multicast_dns_mode = MdnsMode::Disabled;
  std::optional<IpAddress> multicast_dns_local_ip;
  // The stack's mDNS endpoint; without one a non-disabled mode works without mDNS.
  MdnsFactory mdns_factory;
};

struct CandidatePair {
  size_t local = 0;
  size_t remote = 0;
  uint32_t local_priority = 0;
  uint32_t remote_priority = 0;
  bool controlling = false;
  CandidatePairState state = CandidatePairState::Waiting;
  uint16_t binding_request_count = 0;
  bool nominated = false;
  bool set_aside = false;
  std::optional<SteadyTime> last_heard;
  std::optional<SteadyTime> last_request_sent;
  Duration current_rtt{0};
  Duration total_rtt{0};
  uint64_t requests_sent = 0;
  uint64_t requests_received = 0;
  uint64_t responses_sent = 0;
  uint64_t responses_received = 0;
  uint64_t keepalives_sent = 0;
};

// RFC 8445 section 6.1.2.3 pair priority.
uint64_t pair_priority(const CandidatePair& p);

struct PendingBindingRequest {
  SteadyTime timestamp;
  rtc::TransactionId transaction_id;
  SocketAddress destination;
  bool is_use_candidate = false;
};

// A binding request that came before the far side's credentials, its MESSAGE-INTEGRITY verified
// with the local password; `answered` when its success response has already gone.
struct EarlyCheck {
  SocketAddress local_addr;
  SocketAddress peer_addr;
  IceTransport transport = IceTransport::Udp;
  Bytes payload;
  bool answered = false;
};

struct OutboundDatagram {
  SteadyTime timestamp;
  SocketAddress local_addr;
  SocketAddress peer_addr;
  IceTransport transport = IceTransport::Udp;
  Bytes payload;
};

struct InboundDatagram {
  SteadyTime now;
  SocketAddress local_addr;
  SocketAddress peer_addr;
  IceTransport transport = IceTransport::Udp;
  ByteSpan payload;
};

struct IceAgentEvent {
  enum class Kind : uint8_t { ConnectionStateChanged, SelectedPairChanged, RoleChanged };
  Kind kind;
  SteadyTime at;
  IceConnectionState state = IceConnectionState::Unspecified;
  std::optional<Candidate> local;
  std::optional<Candidate> remote;
  bool is_controlling = false;
};

struct IcePairStats {
  SteadyTime timestamp;
  std::string local_candidate_id;
  std::string remote_candidate_id;
  CandidatePairState state = CandidatePairState::Unspecified;
  bool nominated = false;
  double total_round_trip_time = 0;
  double current_round_trip_time = 0;
  uint64_t requests_sent = 0;
  uint64_t requests_received = 0;
  uint64_t responses_sent = 0;
  uint64_t responses_received = 0;
  uint64_t keepalives_sent = 0;
  // Not measured by the agent.
  uint64_t packets_sent = 0;
  uint64_t packets_received = 0;
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  SteadyTime last_packet_sent_timestamp;
  SteadyTime last_packet_received_timestamp;
};

struct Credentials {
  std::string ufrag;
  std::string pwd;
};

struct IceAgent {
  uint64_t tie_breaker = 0;
  bool is_controlling = false;
  bool lite = false;
  Credentials ufrag_pwd;
  std::optional<Credentials> remote_credentials;
  std::optional<Credentials> next_local_credentials;

  std::vector<Candidate> local_candidates;
  std::vector<Candidate> remote_candidates;
  std::vector<CandidatePair> pairs;
  std::optional<size_t> nominated;
  std::optional<size_t> selected;
  std::vector<PendingBindingRequest> pending_binding_requests;
  std::vector<EarlyCheck> early_checks;

  std::string mdns_name;
  MdnsMode mdns_mode = MdnsMode::Disabled;
  std::optional<IpAddress> mdns_local_ip;
  std::unique_ptr<MdnsConnection> mdns;
  std::map<uint64_t, Candidate> mdns_queries;

  std::vector<CandidateType> candidate_types;
  std::vector<NetworkType> network_types;
  std::vector<IceUrl> urls;

  Duration host_acceptance_min_wait{};
  Duration srflx_acceptance_min_wait{};
  Duration prflx_acceptance_min_wait{};
  Duration relay_acceptance_min_wait{};
  Duration disconnected_timeout{};
  Duration failed_timeout{};
  Duration keepalive_interval{};
  Duration check_interval{};
  uint16_t max_binding_requests = kDefaultMaxBindingRequests;

  SteadyTime checks_began;
  SteadyTime last_keepalive;
  SteadyTime checking_started;
  SteadyTime last_checking_time;

  std::optional<SteadyTime> nominated_at;
  std::optional<SteadyTime> selected_at;
  std::optional<SteadyTime> heard_since;
  std::optional<SteadyTime> silent_since;
  bool fast_checks = false;

  IceConnectionState connection_state = IceConnectionState::New;
  IceConnectionState last_connection_state = IceConnectionState::New;
  bool check_now = false;

  std::deque<OutboundDatagram> outbound;
  std::deque<IceAgentEvent> events;
  std::shared_ptr<rtc::CryptoProvider> crypto;
};

// Configuration and state.
Result<std::unique_ptr<IceAgent>, IceError>
ice_agent_new(SteadyTime now, IceAgentConfig config, std::shared_ptr<rtc::CryptoProvider> crypto);
Result<void, IceError> ice_set_local_credentials(IceAgent& a, std::string ufrag, std::string pwd);
void ice_agent_restart(IceAgent& a, SteadyTime now, bool keep_local_candidates);
Result<void, IceError> ice_agent_start(IceAgent& a,
                                       SteadyTime now,
                                       bool is_controlling,
                                       std::string remote_ufrag,
                                       std::string remote_pwd);
Result<void, IceError> ice_set_remote_credentials(IceAgent& a, std::string ufrag, std::string pwd);
void ice_switch_role(IceAgent& a, SteadyTime now);
void ice_update_connection_state(IceAgent& a, std::optional<SteadyTime> now, IceConnectionState s);
void ice_set_selected_pair(IceAgent& a, std::optional<SteadyTime> now, std::optional<size_t> pair);
std::string ice_pair_text(const IceAgent& a, size_t pair);
std::string ice_pair_display(const IceAgent& a, size_t pair);
std::string_view role_name(const IceAgent& a);

// Candidates and pairs.
Result<bool, IceError> ice_add_local_candidate(IceAgent& a, SteadyTime now, Candidate c);
Result<bool, IceError> ice_add_remote_candidate(IceAgent& a, SteadyTime now, Candidate c);
void ice_add_remote_candidates(IceAgent& a, std::vector<Candidate> list);
void ice_add_pair(IceAgent& a, size_t local, size_t remote);
std::optional<size_t> ice_find_pair(const IceAgent& a, size_t local, size_t remote);
std::optional<size_t> ice_find_local_candidate(const IceAgent& a,
                                               const SocketAddress& local,
                                               bool over_tcp);
std::optional<size_t> ice_find_remote_candidate(const IceAgent& a, const SocketAddress& source);

// Checks and keepalive.
void pingAllCandidates(IceAgent& a, SteadyTime now);  // NOLINT(readability-identifier-naming)
void ice_send_binding_request(IceAgent& a,
                              SteadyTime now,
                              const rtc::StunMessage& m,
                              size_t local,
                              size_t remote);
void ice_expire_binding_requests(IceAgent& a, SteadyTime now);
void ice_send_binding_success(IceAgent& a,
                              SteadyTime now,
                              const rtc::StunMessage& request,
                              size_t local,
                              size_t remote);
void ice_send_role_conflict(IceAgent& a,
                            SteadyTime now,
                            const rtc::StunMessage& request,
                            size_t local,
                            size_t remote);
void ice_queue_datagram(IceAgent& a, SteadyTime now, Bytes payload, size_t local, size_t remote);
void ice_check_keepalive(IceAgent& a, SteadyTime now);
bool ice_validate_selected_pair(IceAgent& a, SteadyTime now);
void pair_record_rtt(CandidatePair& p, Duration rtt);

// Selection and nomination.
void ping_candidate(IceAgent& a, SteadyTime now, size_t local, size_t remote);
void ice_send_nomination(IceAgent& a, SteadyTime now, size_t pair);
void ice_nominate_pair(IceAgent& a, SteadyTime now, size_t pair);
void ice_controlling_contact(IceAgent& a, SteadyTime now);
void ice_controlled_contact(IceAgent& a, SteadyTime now);
bool ice_check_nomination_answer(IceAgent& a, SteadyTime now);
void ice_recheck_succeeded_pairs(IceAgent& a, SteadyTime now, bool force);
// `answered`: the request's success response has already been sent (an early check).
void ice_handle_binding_request(IceAgent& a,
                                SteadyTime now,
                                const rtc::StunMessage& m,
                                size_t local,
                                size_t remote,
                                bool answered = false);
void ice_handle_success_response(IceAgent& a,
                                 SteadyTime now,
                                 const rtc::StunMessage& m,
                                 size_t local,
                                 size_t remote,
                                 const SocketAddress& source);

// Fast nomination.
bool pair_is_relayed(const IceAgent& a, size_t pair);
bool is_nominatable(const IceAgent& a, SteadyTime now, size_t candidate, bool local);
std::optional<size_t> ice_find_nominatable_pair(const IceAgent& a, bool exclude, size_t excluded);
std::optional<size_t> ice_find_direct_upgrade(const IceAgent& a, size_t selected, SteadyTime now);

// Inbound, timer, queues, close, statistics.
Result<void, IceError> ice_agent_handle_inbound(IceAgent& a, const InboundDatagram& d);
std::optional<OutboundDatagram> ice_agent_poll_datagram(IceAgent& a);
std::optional<IceAgentEvent> ice_agent_poll_event(IceAgent& a);
std::optional<SteadyTime> ice_agent_poll_timeout(const IceAgent& a);
void ice_agent_handle_timeout(IceAgent& a, SteadyTime now);
Result<void, IceError> ice_agent_close(IceAgent& a);
std::vector<IcePairStats> ice_pair_stats(const IceAgent& a, SteadyTime now);

// Internal helpers shared by the agent's files.
namespace detail {
inline constexpr std::string_view kLog = "kestrovan_ice";
inline constexpr std::string_view kLogPolicy = "kestrovan::ice";
void drain_mdns_events(IceAgent& a);
// Hands the kept early checks to the inbound handling, now that the far side's credentials are
// known (from start).
void replay_early_checks(IceAgent& a, SteadyTime now);
// The success response to `request` from `peer`, signed with the local password; none when it
// cannot be built.
std::optional<Bytes> binding_success(const IceAgent& a,
                                     const rtc::StunMessage& request,
                                     const SocketAddress& peer);
// Queues `payload` from the local candidate's base to `peer`.
void queue_datagram_to(IceAgent& a,
                       SteadyTime now,
                       Bytes payload,
                       size_t local,
                       const SocketAddress& peer);
// Deselects the pair and drops every candidate, pair and nomination (on failure and on close).
void drop_candidates(IceAgent& a, std::optional<SteadyTime> now);
// now - 5 x check interval, or checks_began when that would fall below the clock's origin.
SteadyTime recent_bound(const IceAgent& a, SteadyTime now);
}  // namespace detail

}  // namespace kestrovan::ice
