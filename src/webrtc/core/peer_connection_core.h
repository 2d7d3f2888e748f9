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
// Received datagrams are told apart by their first byte (RFC 7983): STUN goes to the agent here;
// DTLS, SRTP and SRTCP are counted and dropped until the secure transport is attached.
//
// Where the secure transport and the media paths attach:
//   - handle_datagram's DTLS and RTP/RTCP branches take their datagrams; what they send leaves
//     through queue_transmit on selected_path();
//   - DTLS starts once the ICE state becomes connected (drain_agent sees it) and the descriptions
//     settled: the role from local_dtls_setup()/remote_dtls_setup(), the peer checked against
//     remote_fingerprints(), our side presenting certificate();
//   - SCTP runs when the settled descriptions carry a data line (DescriptionRecord::has_data, with
//     the remote section's sctp_port and max_message_size) and opens data_channels() by their core
//     identifiers;
//   - settle() is where negotiation completes: each transceiver's negotiated codecs and header
//     extensions, its sender's encodings (SSRCs) and its receiver's codings are what the
//     interceptor chain learns as local and remote streams;
//   - received_ and received_data_ are the two outputs; connection_state_ follows ICE and DTLS;
//     poll_timeout and handle_timeout take the new deadlines; close leaves queued transmits for
//     the owner to send (close_notify, the SCTP shutdown).
//
// Thread: one sequence at a time (the owner serialises every call, as the driver layer does with
// its core lock). Not copyable.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "ice/agent.h"
#include "rtc/dtls_certificate.h"
#include "webrtc/core/configuration.h"
#include "webrtc/core/core_types.h"
#include "webrtc/core/description_record.h"
#include "webrtc/core/media_setup.h"
#include "webrtc/core/rtp_records.h"
#include "webrtc/core/transceiver.h"
#include "webrtc/interceptor/interceptor_chain.h"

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
  uint64_t datagrams_awaiting_secure_transport = 0;
  uint64_t stun_refused = 0;       // the agent refused the datagram
  uint64_t transmits_dropped = 0;  // the transmit queue was full
  uint64_t events_dropped = 0;     // the event queue was full
};

class PeerConnectionCore {
 public:
  // Bounds of the two output queues; what would pass them is dropped and counted.
  static constexpr size_t kMaxQueuedTransmits = 4096;
  static constexpr size_t kMaxQueuedEvents = 4096;
  // The identifiers of the core's one ICE and one DTLS transport.
  static constexpr uint64_t kIceTransportId = 1;
  static constexpr uint64_t kDtlsTransportId = 2;

  // Validates the configuration (server URLs, TURN credentials) and makes the ICE agent. `now`
  // starts the agent's clock; `wall_now` dates the certificate made when the configuration
  // carries none.
  static Result<std::unique_ptr<PeerConnectionCore>, WebrtcError> create(CoreSetup setup,
                                                                         SteadyTime now,
                                                                         SystemTime wall_now);
  ~PeerConnectionCore();
  PeerConnectionCore(const PeerConnectionCore&) = delete;
  PeerConnectionCore& operator=(const PeerConnectionCore&) = delete;

  // Ends the connection: the agent and the chain close, the signalling state becomes closed
  // (without an event, as W3C close does) and every later change is refused. Closing again does
  // nothing. Reads keep answering from the last state.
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

  // ---- Data channels ----
  // Records the channel and makes the next offer carry the data section. The core's identifier.
  Result<uint64_t, WebrtcError> create_data_channel(std::string label, RTCDataChannelInit init);
  bool has_data_channel(uint64_t id) const;
  const std::vector<DataChannelRecord>& data_channels() const { return data_channels_; }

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
  PeerConnectionCore() = default;

  // peer_connection_core.cpp
  Result<void, WebrtcError> refuse_when_closed() const;
  void queue_event(CoreEvent event);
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
  std::vector<rtc::SdpFingerprint> local_fingerprints() const;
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
  void complete_negotiation(DescriptionRecord local, DescriptionRecord remote, bool we_offered);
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
  CoreCounters counters_;
};

}  // namespace kestrovan::webrtc
