// The TURN relayer: a peer connection's relay candidates and the traffic through them. For every
// TURN URL of the configuration that is reached over UDP it runs one TURN client (RFC 8656) per
// local UDP address of the driver, turns each allocation into a relay candidate, and relays the
// connection's datagrams through it: the first datagram to a peer asks for a permission, the
// datagrams for that peer wait (at most 64) until it is granted, and what peers send comes back
// as if it had arrived on the relayed address.
//
// It does no I/O itself: the driver hands it the datagrams of its servers, sends what it queues,
// gives it the datagrams the core sends from a relayed address and takes its candidates, received
// datagrams and deadline. Only gathering awaits (name resolution through the runtime). TURN over
// TCP or TLS reaches it through the session's local bridge as a plain "turn:" URL over UDP.
//
// Owned by the driver task and used on it only, one call at a time; no locks.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "ice/ice_url.h"
#include "rtc/turn_client.h"
#include "runtime/runtime.h"
#include "webrtc/transport/stun_gatherer.h"
#include "webrtc/transport/transport_types.h"

namespace kestrovan::webrtc {

using namespace kestrovan::runtime;

inline constexpr std::string_view kTurnRelayerLog =
    "kestrovan_webrtc::peer_connection::transport::turn_relayer";
// Datagrams held per (relayed address, peer) while its permission is asked for; the oldest goes
// first when more come.
inline constexpr size_t kTurnBufferedPerPeer = 64;

using TurnRelayerEvent = std::variant<LocalCandidate, EndOfCandidates>;

enum class TurnGatherState : uint8_t { Idle, Gathering, Complete };

struct TurnClientEntry {
  std::unique_ptr<rtc::TurnClient> client;
  std::string url;  // as ice_url_fmt writes it
  SocketAddress local_addr;
  rtc::TransactionId allocate_tx;
  std::optional<SocketAddress> relayed_addr;  // once the allocation has succeeded
  bool finished = false;                      // the allocation succeeded, failed or timed out
};

// Keyed by (local UDP address, TURN server address), in the order the clients were made: "map
// order" below is that order.
using TurnClients = std::vector<std::pair<FourTuple, TurnClientEntry>>;

struct TurnRelayer {
  std::vector<SocketAddress> local_addrs;  // the driver's bound UDP sockets, in its order
  std::vector<RTCIceServer> ice_servers;
  RTCIceTransportPolicy policy = RTCIceTransportPolicy::All;
  std::optional<Duration> refresh_interval;  // the longest time between allocation refreshes
  std::shared_ptr<AsyncRuntime> runtime;
  std::shared_ptr<rtc::CryptoProvider> crypto_provider;
  TurnClients clients;
  // Relayed address -> its client's key.
  std::unordered_map<SocketAddress, FourTuple> relay_addrs;
  // Permission requests in flight, both ways: id -> (relayed address, peer) and back.
  std::map<std::array<uint8_t, 12>, FourTuple> permission_requests;
  std::unordered_map<FourTuple, rtc::TransactionId, FourTupleHash> permission_pending;
  // (relayed address, peer) -> datagrams waiting for its permission, oldest first.
  std::unordered_map<FourTuple, std::deque<TaggedDatagram>, FourTupleHash> buffered;
  std::deque<TaggedDatagram> transmits;  // to the TURN servers
  std::deque<TaggedDatagram> inbound;    // from peers, through allocations
  std::deque<TurnRelayerEvent> events;
  TurnGatherState state = TurnGatherState::Idle;
};

TurnRelayer turn_relayer_new(std::vector<SocketAddress> local_addrs,
                             std::vector<RTCIceServer> ice_servers,
                             RTCIceTransportPolicy policy,
                             std::optional<Duration> refresh_interval,
                             std::shared_ptr<AsyncRuntime> runtime,
                             std::shared_ptr<rtc::CryptoProvider> crypto_provider);

// Idle: starts one allocation per (TURN-over-UDP URL, local address of the server's family);
// servers, URLs and clients that fail are logged and skipped, and the gather ends with the
// completion check, so the end marker always comes. Complete: queues the existing relay
// candidates and one more end marker. Gathering: nothing.
Future<Result<void, WebrtcError>> turn_relayer_gather(TurnRelayer& r);
// Processes every client's events (allocations, permissions, data), flushes the pairs whose
// permission was granted, then takes the next event.
std::optional<TurnRelayerEvent> turn_relayer_handle_event(TurnRelayer& r);
// Queues the candidate of every allocated client; the first error is returned.
Result<void, WebrtcError> turn_relayer_relay_candidates(TurnRelayer& r);
// A configuration update. The same URLs, policy and user names with every client allocated:
// new passwords and a refresh of every allocation in place. Anything else (a new user name too:
// the server binds an allocation to its name) is a full reset to Idle, with every allocation
// ended; the next gather allocates anew.
void turn_credentials_rotate(TurnRelayer& r,
                             std::vector<RTCIceServer> ice_servers,
                             RTCIceTransportPolicy policy);
// Whether one of the clients owns the datagram: ChannelData and indications from exactly a
// client's server address, answers to a transaction a client has pending.
bool turn_relayer_accepts(const TurnRelayer& r, const TaggedDatagram& datagram);
// Hands the datagram to its client; one no client owns is dropped (success).
Result<void, WebrtcError> turn_relayer_handle_datagram(TurnRelayer& r,
                                                       const TaggedDatagram& datagram);
std::optional<TaggedDatagram> turn_relayer_collect_transmits(TurnRelayer& r);
// Sends a datagram whose local address is a relayed address to its peer through the allocation,
// or holds it while the peer's permission is asked for.
Result<void, WebrtcError> turn_relay_outbound(TurnRelayer& r, TaggedDatagram datagram);
std::optional<TaggedDatagram> turn_relayer_next_inbound(TurnRelayer& r);
std::optional<SteadyTime> turn_relayer_next_timeout(const TurnRelayer& r);
Result<void, WebrtcError> turn_relayer_handle_timeout(TurnRelayer& r, SteadyTime now);
bool turn_relayer_has_local_addr(const TurnRelayer& r, const SocketAddress& address);
// After writing a datagram of that client failed: removes it, then the completion check. No
// deallocation is queued: the path to its server just failed.
Result<void, WebrtcError> turn_relayer_close_client(TurnRelayer& r, const FourTuple& key);
// Removes every client, ending its allocation. The deallocations are queued as transmits: the
// driver sends them in a last flush. The state, queues and server list stay.
Result<void, WebrtcError> turn_relayer_close_all(TurnRelayer& r);

// The URLs of one server as the protocol core parses them; TURN URLs carry the server's user
// name and credential. One unparsable URL makes the whole server an error.
Result<std::vector<ice::IceUrl>, WebrtcError> ice_server_urls(const RTCIceServer& server);

}  // namespace kestrovan::webrtc
