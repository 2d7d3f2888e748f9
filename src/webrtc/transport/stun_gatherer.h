// The STUN gatherer: the local candidates of one peer connection that live on its UDP sockets,
// one host candidate per bound address and one server-reflexive candidate per (STUN server,
// local address) pair, found with a Binding request (RFC 8489 section 6). It does no I/O itself:
// the driver starts gathering, hands it datagrams and the time, sends what it queues and takes its
// events. One STUN client per pair runs the transaction (retransmits, time-out, matching).
//
// Owned by the driver task and used on it only; no locks.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include "rtc/stun_transaction.h"
#include "runtime/runtime.h"
#include "webrtc/transport/transport_types.h"

namespace kestrovan::webrtc {

using namespace kestrovan::runtime;

inline constexpr std::string_view kStunGathererLog =
    "kestrovan_webrtc::peer_connection::transport::stun_gatherer";

// Every client's transaction settings: 300 ms initial retransmission time-out, 7 sends.
inline constexpr rtc::StunRetransmitSettings kStunGathererSettings{std::chrono::milliseconds(300),
                                                                   7};

struct LocalCandidate {
  RTCIceCandidateInit candidate;
};
struct EndOfCandidates {};
using StunGathererEvent = std::variant<LocalCandidate, EndOfCandidates>;

enum class StunGatherState : uint8_t { Idle, Gathering, Complete };

struct StunGatherer {
  std::vector<SocketAddress> local_addrs;  // the driver's bound UDP sockets, in its order
  std::vector<RTCIceServer> ice_servers;
  std::deque<TaggedDatagram> transmits;
  std::deque<StunGathererEvent> events;
  std::shared_ptr<AsyncRuntime> runtime;
  // Keyed by (local address, STUN server address); the hash seed is random per gatherer.
  std::unordered_map<FourTuple, std::unique_ptr<rtc::StunClient>, FourTupleHash> clients;
  RTCIceTransportPolicy ice_transport_policy = RTCIceTransportPolicy::All;
  StunGatherState state = StunGatherState::Idle;
};

StunGatherer stun_gatherer_new(std::vector<SocketAddress> local_addrs,
                               std::vector<RTCIceServer> ice_servers,
                               RTCIceTransportPolicy policy,
                               std::shared_ptr<AsyncRuntime> runtime);
// Closes and drops every client, empties both queues, takes the new servers and policy: Idle.
void stun_gatherer_reset(StunGatherer& g,
                         std::vector<RTCIceServer> ice_servers,
                         RTCIceTransportPolicy policy);
// Queues the host candidates and sends the Binding requests (awaiting name resolution). An error
// of a host candidate ends it at once (state stays Gathering); a failing pair is logged and
// skipped. With no client left, EndOfCandidates is queued.
Future<Result<void, WebrtcError>> stun_gatherer_gather(StunGatherer& g);
// Processes the clients' answers and failures first, then takes the next event.
std::optional<StunGathererEvent> stun_gatherer_poll_event(StunGatherer& g);
// Moves every client's pending datagrams to the queue, then takes the first.
std::optional<TaggedDatagram> stun_gatherer_collect_transmits(StunGatherer& g);
bool stun_gatherer_accepts(const StunGatherer& g, const TaggedDatagram& datagram);
// Hands the datagram to its client; without one it is dropped (success).
Result<void, WebrtcError> stun_gatherer_handle_datagram(StunGatherer& g,
                                                        const TaggedDatagram& datagram);
// Removes and closes that client (after its datagram could not be sent), then the completion
// check.
void stun_gatherer_close_client(StunGatherer& g, const FourTuple& key);
std::optional<SteadyTime> stun_gatherer_next_timeout(const StunGatherer& g);
Result<void, WebrtcError> stun_gatherer_handle_timeout(StunGatherer& g, SteadyTime now);

}  // namespace kestrovan::webrtc
