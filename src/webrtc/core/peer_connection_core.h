// The peer-connection core: the sans-I/O protocol half of one WebRTC peer connection. It holds the
// configuration, the media set-up, the transceivers with their senders and receivers, the JSEP
// session (offers, answers, the signalling state machine with rollback), the ICE agent and the
// interceptor chain, and it is driven by its owner:
//
//   handle_datagram(d)      every datagram that arrived on the connection's sockets
//   poll_transmit()         datagrams to send, until none
//   poll_event()            events (state changes, local candidates, ...), until none
//   poll_received()         RTP and RTCP for the application (first output)
//   poll_received_data()    data-channel messages for the application (second output)
//   poll_timeout()          the earliest instant handle_timeout wants to run
//   handle_timeout(now)     when that instant has come
//
// Every call that may need the time takes it; the core never reads a clock, opens a socket or
// starts a thread. What a call raises waits in the queues until the owner drains them, so the
// owner sees consistent state when it handles an event.
//
// BUNDLE on one transport with rtcp-mux: every accepted media section shares the first one's ICE
// and DTLS transport. The core is the ICE controlling agent when it made the offer that started
// the current ICE generation.
//
// Received datagrams are told apart by their first byte (RFC 7983): STUN goes to the agent, DTLS
// to the secure transport, RTP and RTCP through SRTP to the interceptor chain and on to the
// application. DTLS, SRTP and media are accepted only from the far side's candidates.
//
// The secure transport (DTLS 1.2 with DTLS-SRTP, and SCTP for data channels when the descriptions
// carry an m=application section) starts once ICE connects on the settled descriptions: the role
// from a=setup, the peer checked against the remote description's fingerprints, our side
// presenting certificate(). Its datagrams leave on the selected candidate pair.
//
// Media: what a sender or receiver writes enters the interceptor chain at its write end, and what
// leaves the chain towards the network is SRTP-protected and sent; nothing is sent before DTLS is
// up (counted and dropped). Received RTP finds its receiver (rtp_routing.h); the first packet of
// a new SSRC raises the track event OnOpen, and none of that SSRC's RTP is given out before that
// event has been taken with poll_event. What leaves the chain towards the tracks is the first
// output of received messages; RTCP is split by the track it concerns.
//
// Data channels (the second output) are bounded: past kMaxQueuedDataMessages or
// kMaxQueuedDataBytes the core stops reading the SCTP association, so the messages wait there and
// the peer's window fills; the peer's sender is held back instead of this queue growing. Taking a
// message makes poll_timeout due at once while reading is paused, so that handle_timeout resumes
// it. An owner that parks messages its own readers cannot take yet should stop polling this output
// while it holds any: then the bound reaches back to the peer instead of stopping at the owner.
//
// Thread: one sequence at a time (the owner serialises every call, as the driver layer does with
// its core lock). Not copyable.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "ice/agent.h"
#include "rtc/dtls_certificate.h"
#include "webrtc/core/configuration.h"
#include "webrtc/core/core_stats.h"
#include "webrtc/core/core_types.h"
#include "webrtc/core/description_record.h"
#include "webrtc/core/media_setup.h"
#include "webrtc/core/rtp_records.h"
#include "webrtc/core/rtp_routing.h"
#include "webrtc/core/transceiver.h"
#include "webrtc/interceptor/interceptor_chain.h"
#include "webrtc/interceptor/sequence_unwrapper.h"

namespace kestrovan::rtc {
class DtlsEndpoint;
class SctpTransport;
}  // namespace kestrovan::rtc

namespace kestrovan::webrtc {

// Everything a core is made from (the driver layer's builder fills it).
struct CoreSetup {
  RTCConfiguration configuration;
  MediaSetup media;
  CoreSettings settings;
  InterceptorChain interceptors;
};

// Counters of what the core dropped; never reset.
struct CoreCounters {
  uint64_t datagrams_unclassified = 0;  // first byte neither STUN, DTLS nor RTP/RTCP
  // DTLS datagrams before the secure transport could start (beyond the few it keeps), SRTP and
  // SRTCP before it has keys.
  uint64_t datagrams_awaiting_secure_transport = 0;
  uint64_t datagrams_from_unknown_peer = 0;    // DTLS or media from no remote candidate
  uint64_t stun_refused = 0;                   // the agent refused the datagram
  uint64_t transmits_dropped = 0;              // the transmit queue was full
  uint64_t transmits_without_path = 0;         // nowhere to send (no pair, no DTLS peer)
  uint64_t events_dropped = 0;                 // the event queue was full
  uint64_t srtp_failed = 0;                    // SRTP or SRTCP that did not authenticate or parse
  uint64_t srtp_replayed = 0;                  // replays SRTP's window refused
  uint64_t rtp_malformed = 0;                  // authenticated, yet not RTP or RTCP
  uint64_t rtp_unroutable = 0;                 // RTP for no receiving transceiver
  uint64_t rtcp_unroutable = 0;                // RTCP packets about no track of ours
  uint64_t media_before_secure_transport = 0;  // RTP and RTCP written before DTLS was up
  uint64_t media_unnegotiated = 0;  // written on a transceiver negotiation has not settled so
  uint64_t received_dropped = 0;    // the first output or a hold queue was full
};

class PeerConnectionCore {
 public:
  // Bounds of the output queues; what would pass them is dropped and counted.
  static constexpr size_t kMaxQueuedTransmits = 4096;
  static constexpr size_t kMaxQueuedEvents = 4096;
  static constexpr size_t kMaxQueuedReceived = 8192;
  // RTP of a new SSRC kept until its OnOpen event is taken.
  static constexpr size_t kMaxHeldPerStream = 512;
  // The second output: past either bound the SCTP association is no longer read (it resumes
  // once the queue is down to half of both).
  static constexpr size_t kMaxQueuedDataMessages = 1024;
  static constexpr size_t kMaxQueuedDataBytes = 4 * 1024 * 1024;
  // DTLS datagrams kept from before the secure transport could start.
  static constexpr size_t kMaxEarlyDtls = 16;
  // Remote SSRCs (streams) the core follows; RTP of further SSRCs is dropped.
  static constexpr size_t kMaxRemoteStreams = 256;
  // The identifiers of the core's one ICE, one DTLS and one SCTP transport.
  static constexpr uint64_t kIceTransportId = 1;
  static constexpr uint64_t kDtlsTransportId = 2;
  static constexpr uint64_t kSctpTransportId = 3;

  // Validates the configuration (server URLs, TURN credentials) and makes the ICE agent. `now`
  // starts the agent's clock; `wall_now` dates the certificate made when the configuration
  // carries none.
  static Result<std::unique_ptr<PeerConnectionCore>, WebrtcError> create(CoreSetup setup,
                                                                         SteadyTime now,
                                                                         SystemTime wall_now);
  ~PeerConnectionCore();
  PeerConnectionCore(const PeerConnectionCore&) = delete;
  PeerConnectionCore& operator=(const PeerConnectionCore&) = delete;

  // Ends the connection: the SCTP association's ABORT and DTLS close_notify are queued (they stay
  // in poll_transmit for the owner to send), the agent and the chain close, the signalling state
  // becomes closed (without an event, as W3C close does) and every later change is refused.
  // Closing again does nothing. Reads keep answering from the last state.
  Result<void, WebrtcError> close();
  bool is_closed() const { return closed_; }

  // ---- JSEP ----
  // An offer from the current transceivers and data channels. With ice_restart (or after
  // restart_ice) it carries new ICE credentials, kept until an offer with them is applied.
  Result<RTCSessionDescription, WebrtcError> create_offer(const RTCOfferOptions& options = {});
  // The answer to the pending remote offer; only in have-remote-offer or have-local-pranswer.
  Result<RTCSessionDescription, WebrtcError> create_answer(const RTCAnswerOptions& options = {});
  // Applies our own description: the last offer (or answer) created, or, with an empty SDP
  // text, that one (made now when none was). Any other text is refused.
  Result<void, WebrtcError> set_local_description(RTCSessionDescription description,
                                                  SteadyTime now);
  // Applies the far side's description. One that does not parse, does not answer our offer,
  // does not bundle or multiplex RTCP, or lacks ICE credentials or a fingerprint is refused with
  // the reader's text and changes nothing.
  Result<void, WebrtcError> set_remote_description(RTCSessionDescription description,
                                                   SteadyTime now);
  // Rendered: our descriptions carry the local candidates gathered so far (and the end of
  // candidates once gathering completed) in their first media section.
  std::optional<RTCSessionDescription> local_description() const;
  std::optional<RTCSessionDescription> current_local_description() const;
  std::optional<RTCSessionDescription> pending_local_description() const;
  std::optional<RTCSessionDescription> remote_description() const;
  std::optional<RTCSessionDescription> current_remote_description() const;
  std::optional<RTCSessionDescription> pending_remote_description() const;
  TrickleSupport can_trickle_ice_candidates() const { return can_trickle_; }
  // Marks that the next offer restarts ICE.
  void restart_ice();
  bool ice_restart_wanted() const { return ice_restart_wanted_; }

  RTCSignalingState signaling_state() const { return signaling_; }
  RTCIceGatheringState ice_gathering_state() const { return gathering_; }
  RTCIceConnectionState ice_connection_state() const { return ice_state_; }
  RTCPeerConnectionState connection_state() const { return connection_state_; }

  // ---- Configuration ----
  const RTCConfiguration& get_configuration() const { return configuration_; }
  // The certificates, bundle and RTCP multiplexing policies and peer identity cannot change, nor
  // the candidate pool size once a local description is set; the servers must validate. The new
  // servers and policy apply to the next gathering.
  Result<void, WebrtcError> set_configuration(RTCConfiguration configuration);
  const CoreSettings& settings() const { return settings_; }
  const MediaSetup& media() const { return media_; }
  // The certificate of our DTLS side, and the SDP fingerprints that name it.
  const std::shared_ptr<const rtc::DtlsCertificate>& certificate() const {
    return configuration_.certificates.front();
  }

  // ---- Candidates ----
  // A candidate of the far side (with or without "candidate:"); the empty candidate marks the
  // end of its candidates. Refused: no remote description, an unknown sdp_mid or
  // sdp_mline_index, a user fragment of another ICE generation, a line that does not parse, a
  // ".local" address while multicast DNS is off.
  Result<void, WebrtcError> add_ice_candidate(const RTCIceCandidateInit& candidate, SteadyTime now);
  // A candidate our gatherers found; its url is kept and given back in the local-candidate
  // event. The end-of-candidates marker completes gathering.
  Result<void, WebrtcError> add_local_candidate(const RTCIceCandidateInit& candidate,
                                                SteadyTime now);

  // ---- Transceivers ----
  size_t transceiver_count() const { return transceivers_.size(); }
  // Null for an index at or past the count.
  const CoreTransceiver* transceiver(size_t index) const;
  // The validity checks of the handles: "RTPTransceiver not existed", "RTPSender not existed"
  // (the direction sends and a sender is there), "RTPReceiver not existed".
  Result<void, WebrtcError> check_transceiver(size_t index) const;
  Result<void, WebrtcError> check_sender(RTCRtpSenderId id) const;
  Result<void, WebrtcError> check_receiver(RTCRtpReceiverId id) const;

  // A sender for the track: on a transceiver of its kind that never sent and has no track, else
  // on a new sendrecv transceiver. The transceiver's index.
  Result<size_t, WebrtcError> add_track(TrackDescription track);
  Result<void, WebrtcError> remove_track(RTCRtpSenderId id);
  Result<size_t, WebrtcError> add_transceiver_from_track(TrackDescription track,
                                                         const RTCRtpTransceiverInit& init = {});
  // A sending direction gives the transceiver a sender with a track the core describes (new
  // ids, one coding with a new SSRC and the kind's first codec).
  Result<size_t, WebrtcError> add_transceiver_from_kind(rtc::MediaKind kind,
                                                        const RTCRtpTransceiverInit& init = {});
  // Unspecified, and a stopped transceiver, change nothing.
  Result<void, WebrtcError> set_direction(size_t index, RTCRtpTransceiverDirection direction);
  Result<void, WebrtcError> stop_transceiver(size_t index);
  // Each codec must be registered for the transceiver's kind; an empty list restores the
  // registered order.
  Result<void, WebrtcError> set_codec_preferences(
      size_t index,
      const std::vector<rtc::RtpCodecParameters>& codecs);

  // Senders. Capabilities: none for an unspecified kind.
  std::optional<RTCRtpCapabilities> sender_capabilities(std::optional<rtc::MediaKind> kind) const;
  Result<RTCRtpSendParameters, WebrtcError> sender_parameters(RTCRtpSenderId id) const;
  // "Invalid modification error" for another number of encodings or a changed rid; a range
  // error for a video encoding scaled down by less than 1.0.
  Result<void, WebrtcError> sender_set_parameters(RTCRtpSenderId id,
                                                  const RTCRtpSendParameters& parameters);
  // "new track must be of the same kind as previous"; the stream ids become the new track's.
  Result<void, WebrtcError> sender_replace_track(RTCRtpSenderId id, TrackDescription track);
  // Empty: the track's stream id alone.
  Result<void, WebrtcError> sender_set_streams(RTCRtpSenderId id, std::vector<std::string> streams);

  // Receivers.
  std::optional<RTCRtpCapabilities> receiver_capabilities(std::optional<rtc::MediaKind> kind) const;
  Result<RTCRtpReceiveParameters, WebrtcError> receiver_parameters(RTCRtpReceiverId id) const;
  Result<std::vector<RTCRtpContributingSource>, WebrtcError> receiver_contributing_sources(
      RTCRtpReceiverId id) const;
  Result<std::vector<RTCRtpContributingSource>, WebrtcError> receiver_synchronization_sources(
      RTCRtpReceiverId id) const;

  // ---- Media ----
  // RTP and RTCP written through a sender or a receiver at `now`: into the interceptor chain,
  // then SRTP-protected onto the selected pair. Before DTLS is up they are counted and dropped
  // (success), and so are they while the transceiver's current direction does not send (does
  // not receive, for a receiver's RTCP). A negotiated MID extension is added to RTP that lacks
  // it. Errors: "RTPSender not existed", "RTPReceiver not existed", a closed connection.
  Result<void, WebrtcError> sender_send_rtp(RTCRtpSenderId id,
                                            rtc::RtpPacket packet,
                                            SteadyTime now);
  Result<void, WebrtcError> sender_send_rtcp(RTCRtpSenderId id,
                                             rtc::RtcpBatch packets,
                                             SteadyTime now);
  Result<void, WebrtcError> receiver_send_rtcp(RTCRtpReceiverId id,
                                               rtc::RtcpBatch packets,
                                               SteadyTime now);

  // ---- Data channels ----
  // Records the channel (opened at once when the SCTP transport is up, else when it comes up)
  // and makes the next offer carry the data section. The core's identifier, from 1.
  Result<uint64_t, WebrtcError> create_data_channel(std::string label, RTCDataChannelInit init);
  bool has_data_channel(uint64_t id) const;
  // Null for an id the core does not know (never made, or closed and forgotten).
  const DataChannelRecord* data_channel(uint64_t id) const;
  const std::vector<DataChannelRecord>& data_channels() const { return data_channels_; }
  // Bytes accepted and not yet handed to SCTP.
  std::optional<uint64_t> data_channel_buffered_amount(uint64_t id) const;
  // The errors below for an unknown id: "data channel closed".
  Result<void, WebrtcError> data_channel_set_buffered_amount_low_threshold(uint64_t id,
                                                                           uint32_t value);
  Result<void, WebrtcError> data_channel_set_buffered_amount_high_threshold(uint64_t id,
                                                                            uint32_t value);
  // One message at `now`. "data channel is not open yet" while the channel is connecting without
  // a stream, "data channel closed" once it has none; the SCTP transport's errors (too large, its
  // send buffer full) unchanged.
  Result<void, WebrtcError> data_channel_send(uint64_t id,
                                              RTCDataChannelMessage message,
                                              SteadyTime now);
  // Starts closing the stream (queued messages leave first, then it is reset) and detaches it:
  // the channel reads closed at once and the closed event (kind 3) follows when the transport has
  // finished. A closed channel is left as it is.
  Result<void, WebrtcError> data_channel_close(uint64_t id, SteadyTime now);

  // ---- Secure transport and SCTP views ----
  RTCDtlsTransportState dtls_transport_state() const;
  // The certificates the peer presented, leaf first, as DER; empty before the handshake.
  std::vector<Bytes> dtls_remote_certificates() const;
  // The SDP fingerprints of certificate(), as our descriptions carry them.
  std::vector<rtc::SdpFingerprint> local_fingerprints() const;
  // Whether the settled descriptions carry a data section (W3C RTCPeerConnection.sctp).
  bool has_sctp_transport() const;
  // Connecting until the association is up; none without an SCTP transport.
  std::optional<RTCSctpTransportState> sctp_transport_state() const;
  // The largest message a send takes (RFC 8841 section 6); none without an SCTP transport.
  std::optional<uint64_t> sctp_max_message_size() const;
  // The streams usable both ways; none before the association is up.
  std::optional<uint16_t> sctp_max_channels() const;

  // ---- Statistics ----
  RTCStatsReport get_stats(SteadyTime now, const StatsSelector& selector = {}) const;

  // ---- ICE view ----
  bool ice_is_controlling() const { return agent_->is_controlling; }
  std::vector<RTCIceCandidate> local_candidates() const;
  std::vector<RTCIceCandidate> remote_candidates() const;
  std::optional<RTCIceCandidatePair> selected_candidate_pair() const;
  std::optional<RTCIceParameters> local_ice_parameters() const;
  std::optional<RTCIceParameters> remote_ice_parameters() const;
  // Where media goes once ICE has selected a pair: our side (a relayed address for a relay
  // candidate) and the far side's address.
  struct SelectedPath {
    SocketAddress local_addr;
    SocketAddress peer_addr;
    TransportProtocol protocol = TransportProtocol::Udp;
  };
  std::optional<SelectedPath> selected_path() const;
  // DTLS roles come from these two (RFC 5763 section 5); none before the descriptions settled.
  std::optional<rtc::DtlsSetup> local_dtls_setup() const;
  std::optional<rtc::DtlsSetup> remote_dtls_setup() const;
  std::vector<rtc::SdpFingerprint> remote_fingerprints() const;

  // ---- The pump ----
  // Everything but STUN from an address that is none of the far side's candidates is dropped.
  // An error concerns that one datagram (a STUN message the agent refused, bytes of no protocol
  // the connection speaks); it is counted and the connection goes on, so the caller logs it (a
  // stranger can send any number) and goes on. Datagrams of the secure transport and media that
  // fail (SRTP, replay, no receiver) are counted in counters() and answer success.
  Result<void, WebrtcError> handle_datagram(const TaggedDatagram& datagram);
  std::optional<TaggedDatagram> poll_transmit();
  std::optional<CoreEvent> poll_event();
  std::optional<ReceivedMessage> poll_received();
  std::optional<ReceivedMessage> poll_received_data();
  std::optional<SteadyTime> poll_timeout() const;
  Result<void, WebrtcError> handle_timeout(SteadyTime now);

  const CoreCounters& counters() const { return counters_; }
  InterceptorChain& interceptors() { return chain_; }

 private:
  struct Feedback {
    uint32_t nacks = 0, plis = 0, firs = 0;
  };
  // A stream of RTP the peer sends, as the core follows it.
  struct RemoteStream {
    size_t transceiver = 0;
    // Its OnOpen was taken with poll_event; until then its RTP waits in `held`.
    bool announced = false;
    std::deque<rtc::RtpPacket> held;
    uint8_t last_payload_type = 0;
    // Reception statistics (RFC 3550 appendix A.3 and A.8).
    uint64_t packets = 0;
    uint64_t payload_bytes = 0;
    uint64_t header_bytes = 0;
    SequenceUnwrapper sequence;
    std::optional<SteadyTime> first_arrival;
    std::optional<int64_t> first_sequence;
    int64_t highest_sequence = 0;
    std::optional<SteadyTime> last_arrival;
    std::optional<int64_t> last_transit;  // in RTP timestamp units
    double jitter = 0;                    // in RTP timestamp units
    Feedback feedback;                    // that we sent about it
  };
  // What left for one of our SSRCs.
  struct LocalStream {
    uint64_t packets = 0;
    uint64_t payload_bytes = 0;
    uint64_t header_bytes = 0;
    uint8_t last_payload_type = 0;
    Feedback feedback;  // that the peer sent about it
  };
  struct Traffic {
    uint64_t packets_sent = 0, packets_received = 0, bytes_sent = 0, bytes_received = 0;
  };

  PeerConnectionCore();

  // peer_connection_core.cpp
  Result<void, WebrtcError> refuse_when_closed() const;
  // False when the queue is full (the event is dropped) or the core closed.
  bool queue_event(CoreEvent event);
  void queue_transmit(TaggedDatagram datagram);
  void set_signaling_state(RTCSignalingState s);
  Result<std::string, WebrtcError> random_text(size_t count);
  Result<uint32_t, WebrtcError> random_u32();

  // core_ice.cpp
  void drain_agent();
  void set_gathering_state(RTCIceGatheringState s);
  Result<rtc::IceCredentials, WebrtcError> new_ice_credentials();
  rtc::IceCredentials local_credentials() const;
  // A new ICE generation with these local credentials: remote candidates and pairs go, local
  // candidates stay and are announced again for the new generation.
  void restart_agent(SteadyTime now, std::optional<rtc::IceCredentials> local);
  // Starts checks against the far side's credentials when they are new to the agent.
  void start_agent(SteadyTime now, const rtc::IceCredentials& remote, bool controlling);
  void add_remote_candidates_of(const DescriptionRecord& remote, SteadyTime now);
  Result<void, WebrtcError> add_remote_candidate_line(std::string_view line, SteadyTime now);

  // core_offer_answer.cpp
  Result<DescriptionRecord, WebrtcError> build_offer(const rtc::IceCredentials& ice);
  Result<DescriptionRecord, WebrtcError> build_answer();
  rtc::OfferRtpSection rtp_section_for(size_t transceiver, std::string mid) const;
  std::string next_mid(const std::vector<std::string>& taken) const;

  // core_descriptions.cpp
  Result<DescriptionRecord, WebrtcError> read_remote(const RTCSessionDescription& d) const;
  void apply_remote_offer(DescriptionRecord remote, SteadyTime now);
  void apply_remote_answer(DescriptionRecord remote, SteadyTime now);
  void apply_local_offer(DescriptionRecord local, SteadyTime now);
  void apply_local_answer(DescriptionRecord local, SteadyTime now);
  void rollback_local(SteadyTime now);
  void rollback_remote(SteadyTime now);
  // After a rollback: the agent back on the settled descriptions' credentials.
  void restore_settled_ice(SteadyTime now);
  // The pair becomes current, the state stable.
  void complete_negotiation(DescriptionRecord local,
                            DescriptionRecord remote,
                            bool we_offered,
                            SteadyTime now);
  // The offer/answer pair settled: current directions, negotiated codecs, receivers.
  void settle(const DescriptionRecord& local, const DescriptionRecord& remote, bool we_offered);
  void update_receivers(const DescriptionRecord& remote);
  void drop_trailing_stopped();
  std::optional<RTCSessionDescription> render_local(
      const std::optional<DescriptionRecord>& d) const;
  // W3C "update the negotiation-needed flag"; `settled`: the state just returned to stable.
  void update_negotiation_needed(bool settled = false);
  bool negotiation_needed_now() const;

  // core_transceivers.cpp
  Result<CoreSender, WebrtcError> make_sender(TrackDescription track,
                                              const std::vector<RTCRtpEncodingParameters>& given);
  TrackDescription remote_track_for(rtc::MediaKind kind);

  // core_secure.cpp
  // Whether a datagram comes from one of the far side's candidates (any pair state).
  bool from_remote_candidate(const TaggedDatagram& d) const;
  // Whether a datagram comes over a path whose binding request was answered before the far
  // side's credentials came (its sender knows this side's ICE password).
  bool from_early_check(const TaggedDatagram& d) const;
  void handle_dtls(const TaggedDatagram& d);
  // Starts DTLS (and SCTP) when ICE is connected on settled descriptions, once.
  void maybe_start_secure_transport(SteadyTime now);
  // After negotiation settled again: SCTP for a data section that appeared.
  void update_secure_transport(SteadyTime now);
  // Moves the secure transport's datagrams out, handles SCTP events and messages, and follows
  // the DTLS state.
  void pump_secure(SteadyTime now);
  void send_secure(Bytes payload, SteadyTime now);
  void update_connection_state();
  void note_path(const TaggedDatagram& d, bool sent);

  // core_media.cpp
  void handle_media(const TaggedDatagram& d);
  void handle_rtp(Bytes packet, SteadyTime now);
  void handle_rtcp(Bytes packet, SteadyTime now);
  // Binds the negotiated streams in the chain and configures the demultiplexer (from settle).
  void bind_streams();
  StreamInfo stream_info(size_t transceiver, uint32_t ssrc) const;
  // Moves what the chain gives out: towards the network (protected and sent) and towards the
  // tracks (the first output).
  void flush_chain(SteadyTime now);
  // What a sender or receiver of `t` writes: into the chain at its write end; dropped before
  // SRTP and while negotiation has not settled the direction.
  Result<void, WebrtcError> write_to_chain(const CoreTransceiver& t,
                                           bool sending,
                                           ChainMessage message);
  void send_rtp_out(rtc::RtpPacket packet, SteadyTime now);
  void send_rtcp_out(const rtc::RtcpBatch& packets, SteadyTime now);
  void deliver_rtp(rtc::RtpPacket packet);
  void deliver_rtcp(const rtc::RtcpBatch& packets);
  void push_received(ReceivedMessage message);
  // The OnOpen of a remote stream was taken: its held RTP goes out.
  void announce_stream(uint32_t ssrc);
  const std::string* local_track_of(uint32_t ssrc) const;
  const std::string* remote_track_of(uint32_t ssrc) const;

  // core_data_channels.cpp
  DataChannelRecord* find_channel(uint64_t id);
  DataChannelRecord* find_channel_by_transport(uint64_t transport_id);
  // The SCTP transport, when there is one.
  rtc::SctpTransport* sctp() const;
  // Opens on the SCTP transport every channel that has no stream yet and is not closed.
  void open_pending_channels();
  void handle_sctp_events();
  // Moves received messages into the second output while it has room; pauses the association
  // when it is full.
  void take_sctp_messages();
  void resume_sctp_when_drained();

  // core_stats.cpp
  void add_transport_stats(RTCStatsReport& report, SteadyTime now) const;
  void add_ice_stats(RTCStatsReport& report, SteadyTime now, bool only_selected) const;

  RTCConfiguration configuration_;
  MediaSetup media_;
  CoreSettings settings_;
  InterceptorChain chain_;
  std::shared_ptr<rtc::CryptoProvider> crypto_;
  std::unique_ptr<ice::IceAgent> agent_;
  bool closed_ = false;
  bool local_description_ever_set_ = false;

  RTCSignalingState signaling_ = RTCSignalingState::Stable;
  RTCIceGatheringState gathering_ = RTCIceGatheringState::New;
  RTCIceConnectionState ice_state_ = RTCIceConnectionState::New;
  RTCPeerConnectionState connection_state_ = RTCPeerConnectionState::New;
  TrickleSupport can_trickle_ = TrickleSupport::Undetermined;

  std::vector<CoreTransceiver> transceivers_;
  std::vector<DataChannelRecord> data_channels_;
  uint64_t next_data_channel_id_ = 1;

  std::optional<DescriptionRecord> current_local_;
  std::optional<DescriptionRecord> pending_local_;
  std::optional<DescriptionRecord> current_remote_;
  std::optional<DescriptionRecord> pending_remote_;
  std::optional<DescriptionRecord> last_offer_;
  std::optional<DescriptionRecord> last_answer_;
  // What applying the pending offer changed, so a rollback can undo it.
  struct Rollback {
    std::vector<size_t> mids_assigned;
    size_t transceivers_before = 0;
  };
  Rollback rollback_;

  bool ice_restart_wanted_ = false;
  std::optional<rtc::IceCredentials> restart_credentials_;
  // The remote credentials the agent checks against in this generation.
  std::optional<rtc::IceCredentials> agent_remote_;

  uint64_t session_id_ = 0;
  uint64_t session_version_ = 0;
  std::string cname_;
  bool negotiation_needed_ = false;

  std::deque<CoreEvent> events_;
  std::deque<TaggedDatagram> transmits_;
  std::deque<ReceivedMessage> received_;
  std::deque<ReceivedMessage> received_data_;
  size_t received_data_bytes_ = 0;
  CoreCounters counters_;
  // The latest instant a call brought; work the core does for calls without one uses it.
  SteadyTime last_now_{};
  // Work for the next handle_timeout, due at once: SCTP to resume, or to flush.
  bool secure_work_due_ = false;

  // The secure transport: none before it starts.
  std::unique_ptr<rtc::DtlsEndpoint> endpoint_;
  bool secure_failed_ = false;  // it could not be set up
  std::deque<TaggedDatagram> early_dtls_;
  // Where DTLS spoke from last: the path back while ICE has selected no pair on this side yet.
  std::optional<SelectedPath> dtls_peer_;
  RTCDtlsTransportState dtls_state_ = RTCDtlsTransportState::New;
  bool sctp_paused_ = false;
  std::map<uint64_t, uint64_t> channel_by_transport_;  // SCTP transport id to core id
  uint32_t data_channels_opened_ = 0;
  uint32_t data_channels_closed_ = 0;

  // Media.
  RtpDemuxer demuxer_;
  std::optional<uint8_t> mid_extension_id_;  // negotiated for the receiving sections
  std::map<uint32_t, RemoteStream> remote_streams_;
  std::map<uint32_t, LocalStream> local_streams_;
  std::vector<uint32_t> bound_local_;
  std::vector<uint32_t> bound_remote_;

  // Statistics of the transport and of the pairs while they were selected.
  Traffic traffic_;
  std::map<std::string, Traffic> pair_traffic_;  // by pair id
  std::optional<std::string> selected_pair_id_;
  uint32_t selected_pair_changes_ = 0;
};

}  // namespace kestrovan::webrtc
