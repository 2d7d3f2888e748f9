// The driver task under one peer connection: it owns every socket of the connection (UDP sockets,
// the multicast-DNS socket, ICE-TCP listeners and streams, the STUN gatherer and the TURN relayer)
// and moves datagrams, deadlines, events and received messages between the network and the
// protocol core, in one loop that ends with the connection.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "webrtc/media/data_channel.h"
#include "webrtc/media/peer_connection_shared.h"
#include "webrtc/send_failures.h"
#include "webrtc/transport/stun_gatherer.h"
#include "webrtc/transport/tcp_transport.h"
#include "webrtc/transport/turn_relayer.h"

namespace kestrovan::webrtc {

inline constexpr std::string_view kPeerConnectionLog = "webrtc::peer_connection";
inline constexpr std::string_view kDriverLog = "webrtc::peer_connection::driver";

// The ready channel's one message: the first binding succeeded, or its error.
using DriverReady = Result<void, WebrtcError>;

struct DriverInputs {
  std::vector<std::string> udp_addrs;
  std::vector<std::string> tcp_addrs;
  std::vector<RTCIceServer> ice_servers;
  RTCIceTransportPolicy ice_transport_policy = RTCIceTransportPolicy::All;
  std::optional<Duration> refresh_interval;
  std::shared_ptr<PeerConnectionShared> shared;
  std::shared_ptr<rtc::CryptoProvider> crypto_provider;
  std::optional<ChannelReceiver<PeerConnectionDriverCommand>> commands;
  std::optional<ChannelSender<DriverReady>> ready;
  bool rebind_on_ice_restart = false;
  bool mdns_enabled = false;
};

struct PeerConnectionDriver {
  StunGatherer stun_gatherer;
  TurnRelayer turn_relayer;
  TcpTransport tcp_transport;
  std::unordered_map<SocketAddress, std::shared_ptr<AsyncUdpSocket>> udp_sockets;
  std::shared_ptr<AsyncUdpSocket> mdns_socket;
  std::vector<std::string> udp_addrs;
  std::vector<std::string> tcp_addrs;
  bool mdns_enabled = false;
  std::vector<RTCIceServer> ice_servers;
  RTCIceTransportPolicy ice_transport_policy = RTCIceTransportPolicy::All;
  std::optional<Duration> refresh_interval;
  std::shared_ptr<rtc::CryptoProvider> crypto_provider;
  std::optional<std::pair<std::vector<RTCIceServer>, RTCIceTransportPolicy>> pending_ice_update;
  PendingDeliveries pending_deliveries;
  Bytes gso_buffer;
  bool end_of_candidates_wanted = false;
  bool stun_gathering_done = false;
  bool turn_gathering_done = false;
  // Sockets whose segmented sends the kernel refused: they send one datagram at a time from then.
  std::vector<SocketAddress> gso_refused;
  // Failed sends, logged once per path and run of failures with their count.
  SendFailureLog send_failures;
  // Received RTP and RTCP that found no reader or no room; their logs are rate-limited.
  uint64_t rtp_drops = 0;
  uint64_t rtcp_drops = 0;
  std::shared_ptr<PeerConnectionShared> shared;
};

PeerConnectionDriver driver_state_new(DriverInputs& inputs);

// The task's whole body.
Task peer_connection_driver_task(DriverInputs inputs);

// Sets closed and wakes every waiter of driver_state_event.
void driver_mark_closed(PeerConnectionShared& shared);

// One step each; the driver's own, exposed for tests over a fake core and fake sockets.
Future<Result<void, WebrtcError>> driver_bind_local_sockets(PeerConnectionDriver& d);
Future<bool> driver_handle_command(PeerConnectionDriver& d, PeerConnectionDriverCommand command);
Future<void> driver_flush_transmits(PeerConnectionDriver& d);
// The core's datagrams of one flush, in order: runs to one peer from one UDP socket go as segmented
// sends where the socket allows it (driver_batch_end), everything else one at a time.
Future<void> driver_send_core_datagrams(PeerConnectionDriver& d, std::vector<TaggedDatagram> list);
Future<void> driver_add_gathered_candidates(PeerConnectionDriver& d);
Future<void> driver_end_of_candidates(PeerConnectionDriver& d);
Future<void> driver_handle_peer_events(PeerConnectionDriver& d, CoreEvent event);
Future<void> driver_route_rtp_rtcp(PeerConnectionDriver& d, ReceivedMessage message);
Future<Result<void, WebrtcError>> driver_handle_inbound(PeerConnectionDriver& d,
                                                        TaggedDatagram datagram);
Future<void> driver_handle_udp_receive(PeerConnectionDriver& d,
                                       SocketAddress local,
                                       SocketAddress source,
                                       ByteSpan buffer,
                                       size_t length,
                                       size_t stride);
// After a completed read: up to 64 further receives of what `socket` holds now, into `buffer`,
// each through driver_handle_udp_receive; stops at the first that is not ready or fails (that
// error unlogged). Answers how many were taken.
Future<size_t> driver_drain_udp(PeerConnectionDriver& d,
                                SocketAddress local,
                                AsyncUdpSocket& socket,
                                MutableByteSpan buffer);
Future<Result<void, WebrtcError>> driver_route_outgoing(PeerConnectionDriver& d,
                                                        TaggedDatagram datagram);
Future<Result<void, WebrtcError>> driver_handle_timeout(PeerConnectionDriver& d, SteadyTime now);
Future<bool> driver_retry_deliveries(PeerConnectionDriver& d);

// 2,000 bytes below 2 segments, else min(count, 64) x 1,500.
size_t gro_recv_buffer_len(size_t gro_segments);

// The addresses "host:port" texts bind to, with unspecified addresses expanded into the usable
// interface addresses of their family (`interfaces` lists the machine's; none: it could not be
// listed). Each address once.
struct BindAddr {
  SocketAddress address;
  bool expanded = false;
  bool operator==(const BindAddr&) const = default;
};
void push_unique_bind_addr(std::vector<BindAddr>& out, BindAddr entry);
void expand_wildcard_bind(std::vector<BindAddr>& out,
                          const SocketAddress& unspecified,
                          const IoResult<std::vector<IpAddress>>& interfaces);
bool usable_interface_address(const IpAddress& ip);
// The machine's interface addresses (getifaddrs).
IoResult<std::vector<IpAddress>> local_interface_addresses();

// Where the run of the core's datagrams that starts at `begin` ends: same peer, local address
// and ECN mark, at most min(max_segments, 64) datagrams and 65,535 bytes, none longer than the
// first, a shorter one ending the run. And whether a run of `count` goes as one segmented send.
size_t driver_batch_end(const std::vector<TaggedDatagram>& list, size_t begin, size_t max_segments);
bool driver_batch_segmented(size_t count, size_t max_segments);

// The next immediate timeout handling and the sleep before it: `last` is when the last one ran.
struct DeadlinePlan {
  bool run_now = false;
  Duration sleep{0};
  std::optional<SteadyTime> last;
};
DeadlinePlan driver_plan_deadline(SteadyTime deadline,
                                  SteadyTime now,
                                  std::optional<SteadyTime> last_immediate);

}  // namespace kestrovan::webrtc
