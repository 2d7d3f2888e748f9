// Values the peer-connection core takes and gives: identifiers, the W3C state enums with their
// numbers and texts, session descriptions, ICE candidates as the core reports them, the events a
// caller drains with poll_event and the received messages of poll_received. Plain values; no
// thread affinity.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "rtc/rtcp_packet.h"
#include "rtc/rtp_packet.h"
#include "rtc/sdp_jsep.h"
#include "webrtc/transport/transport_types.h"

namespace kestrovan::ice {
struct Candidate;
}

namespace kestrovan::webrtc {

using Duration = std::chrono::nanoseconds;
using platform::SystemTime;

// A sender or receiver is named by the position of its transceiver in the core's list.
struct RTCRtpSenderId {
  size_t index = 0;
  bool operator==(const RTCRtpSenderId&) const = default;
  std::string debug_text() const;  // "RTCRtpSenderId(0)"
};
struct RTCRtpReceiverId {
  size_t index = 0;
  bool operator==(const RTCRtpReceiverId&) const = default;
  std::string debug_text() const;  // "RTCRtpReceiverId(3)"
};

enum class RTCSignalingState : uint8_t {
  Unspecified = 0,
  Stable = 1,
  HaveLocalOffer = 2,
  HaveRemoteOffer = 3,
  HaveLocalPranswer = 4,
  HaveRemotePranswer = 5,
  Closed = 6,
};
std::string_view signaling_state_text(RTCSignalingState s);  // "stable", "have-local-offer", ...

enum class RTCIceGatheringState : uint8_t { Unspecified = 0, New = 1, Gathering = 2, Complete = 3 };
std::string_view ice_gathering_state_text(RTCIceGatheringState s);  // "new", ...

// The ICE connection state of the connection, and the state of its one ICE transport.
enum class RTCIceConnectionState : uint8_t {
  Unspecified = 0,
  New = 1,
  Checking = 2,
  Connected = 3,
  Completed = 4,
  Disconnected = 5,
  Failed = 6,
  Closed = 7,
};
using RTCIceTransportState = RTCIceConnectionState;
std::string_view ice_connection_state_text(RTCIceConnectionState s);  // "checking", ...

enum class RTCPeerConnectionState : uint8_t {
  Unspecified = 0,
  New = 1,
  Connecting = 2,
  Connected = 3,
  Disconnected = 4,
  Failed = 5,
  Closed = 6,
};
std::string_view peer_connection_state_text(RTCPeerConnectionState s);  // "Unspecified", "new", ...

// W3C RTCDtlsTransportState.
enum class RTCDtlsTransportState : uint8_t {
  Unspecified = 0,
  New = 1,
  Connecting = 2,
  Connected = 3,
  Closed = 4,
  Failed = 5,
};
std::string_view dtls_transport_state_text(RTCDtlsTransportState s);  // "new", "connecting", ...

// W3C RTCSctpTransportState.
enum class RTCSctpTransportState : uint8_t {
  Unspecified = 0,
  Connecting = 1,
  Connected = 2,
  Closed = 3,
};

// W3C RTCDataChannelState.
enum class RTCDataChannelState : uint8_t {
  Unspecified = 0,
  Connecting = 1,
  Open = 2,
  Closing = 3,
  Closed = 4,
};
std::string_view data_channel_state_text(RTCDataChannelState s);  // "Unspecified", "open", ...

enum class RTCIceRole : uint8_t { Unspecified = 0, Controlling = 1, Controlled = 2 };
enum class RTCIceComponent : uint8_t { Unspecified = 0, Rtp = 1, Rtcp = 2 };

// Whether the remote side takes trickled candidates: what can_trickle_ice_candidates answers.
enum class TrickleSupport : uint8_t { False = 0, True = 1, Undetermined = 2 };

enum class RTCRtpTransceiverDirection : uint8_t {
  Unspecified = 0,
  SendRecv = 1,
  SendOnly = 2,
  RecvOnly = 3,
  Inactive = 4,
};
std::string_view transceiver_direction_text(RTCRtpTransceiverDirection d);  // "sendrecv", ...
bool direction_sends(RTCRtpTransceiverDirection d);
bool direction_receives(RTCRtpTransceiverDirection d);
RTCRtpTransceiverDirection direction_of(bool sends, bool receives);
rtc::MediaDirection to_media_direction(RTCRtpTransceiverDirection d);
RTCRtpTransceiverDirection from_media_direction(rtc::MediaDirection d);

using RTCSdpType = rtc::SdpType;

// A description as the application exchanges it: its type and SDP text.
struct RTCSessionDescription {
  RTCSdpType sdp_type = RTCSdpType::Unspecified;
  std::string sdp;

  // The SDP text must parse; the error carries the reader's text.
  static Result<RTCSessionDescription, WebrtcError> offer(std::string sdp);
  static Result<RTCSessionDescription, WebrtcError> pranswer(std::string sdp);
  static Result<RTCSessionDescription, WebrtcError> answer(std::string sdp);
  static RTCSessionDescription rollback() { return {RTCSdpType::Rollback, {}}; }

  bool operator==(const RTCSessionDescription&) const = default;
};

struct RTCOfferOptions {
  bool ice_restart = false;
};
struct RTCAnswerOptions {};

enum class RTCIceProtocol : uint8_t { Unspecified = 0, Udp = 1, Tcp = 2 };
enum class RTCIceCandidateType : uint8_t {
  Unspecified = 0,
  Host = 1,
  Srflx = 2,
  Prflx = 3,
  Relay = 4
};
std::string_view ice_candidate_type_text(RTCIceCandidateType t);  // "host", "srflx", ...

// A candidate as the core reports it (W3C RTCIceCandidate), with the URL of the server that
// produced it when the gatherer said so.
struct RTCIceCandidate {
  std::string stats_id;
  std::string foundation;
  uint32_t priority = 0;
  std::string address;
  RTCIceProtocol protocol = RTCIceProtocol::Unspecified;
  uint16_t port = 0;
  RTCIceCandidateType typ = RTCIceCandidateType::Unspecified;
  uint16_t component = 0;
  std::string related_address;
  uint16_t related_port = 0;
  std::string tcp_type;
  std::optional<std::string> url;
  // The candidate attribute's value (without "candidate:").
  std::string line;

  static RTCIceCandidate from_candidate(const ice::Candidate& c);
  // "candidate:" and the line, sdp_mid "", sdp_mline_index 0, no user fragment, the URL.
  RTCIceCandidateInit to_json() const;
  bool operator==(const RTCIceCandidate&) const = default;
};

struct RTCIceCandidatePair {
  RTCIceCandidate local;
  RTCIceCandidate remote;
  bool operator==(const RTCIceCandidatePair&) const = default;
};

// Secret: the password is never logged.
struct RTCIceParameters {
  std::string username_fragment;
  std::string password;
  bool ice_lite = false;
  bool operator==(const RTCIceParameters&) const = default;
};

// What a gatherer reports about a server that failed (W3C RTCPeerConnectionIceErrorEvent).
struct RTCPeerConnectionIceErrorEvent {
  std::string address;
  uint16_t port = 0;
  std::string url;
  uint16_t error_code = 0;
  std::string error_text;
  bool operator==(const RTCPeerConnectionIceErrorEvent&) const = default;
};

struct NegotiationNeeded {
  bool operator==(const NegotiationNeeded&) const = default;
};

// A data channel's event: kind 0 opened, 1 closing, 2 error, 3 closed, 4 buffered amount low,
// 5 buffered amount high; id is the core's data-channel identifier.
struct DataChannelStateEvent {
  uint64_t kind = 0;
  uint64_t id = 0;
  bool operator==(const DataChannelStateEvent&) const = default;
};

struct RTCTrackEventInit {
  RTCRtpReceiverId receiver_id;
  std::string track_id;
  std::vector<std::string> stream_ids;
  uint32_t ssrc = 0;
  std::optional<std::string> rid;
  bool operator==(const RTCTrackEventInit&) const = default;
};
struct TrackOpened {
  RTCTrackEventInit init;
  bool operator==(const TrackOpened&) const = default;
};
struct TrackFailed {
  std::string track_id;
  bool operator==(const TrackFailed&) const = default;
};
struct TrackEnding {
  std::string track_id;
  bool operator==(const TrackEnding&) const = default;
};
struct TrackEnded {
  std::string track_id;
  bool operator==(const TrackEnded&) const = default;
};
// OnOpen, OnError, OnEnding, OnEnded in this order.
using CoreTrackEvent = std::variant<TrackOpened, TrackFailed, TrackEnding, TrackEnded>;
const std::string& track_event_track_id(const CoreTrackEvent& e);

// The core's events; the variant's index is the event's number.
using CoreEvent = std::variant<NegotiationNeeded,               // 0
                               RTCIceCandidate,                 // 1 a local candidate
                               RTCPeerConnectionIceErrorEvent,  // 2
                               RTCSignalingState,               // 3
                               RTCIceConnectionState,           // 4
                               RTCIceGatheringState,            // 5
                               RTCPeerConnectionState,          // 6
                               DataChannelStateEvent,           // 7
                               CoreTrackEvent>;                 // 8
// A short text of an event for logs and test messages ("IceConnectionState(connected)").
std::string core_event_text(const CoreEvent& e);

struct RTCDataChannelMessage {
  Bytes data;
  bool is_string = false;
  bool operator==(const RTCDataChannelMessage&) const = default;
};

// What arrived for the application: RTP and RTCP of a track (first output), data-channel
// messages (second output).
struct ReceivedRtp {
  std::string track_id;
  rtc::RtpPacket packet;
};
struct ReceivedRtcp {
  std::string track_id;
  rtc::RtcpBatch packets;
};
struct ReceivedDataChannelMessage {
  uint64_t id = 0;
  RTCDataChannelMessage message;
};
using ReceivedMessage = std::variant<ReceivedRtp, ReceivedRtcp, ReceivedDataChannelMessage>;

// W3C RTCDataChannelInit.
struct RTCDataChannelInit {
  bool ordered = true;
  std::optional<uint16_t> max_packet_life_time;  // milliseconds
  std::optional<uint16_t> max_retransmits;
  std::string protocol;
  bool negotiated = false;
  std::optional<uint16_t> id;
};

// The one error type of the core: a general error with a text.
inline WebrtcError core_error(std::string text) {
  return WebrtcError::general(std::move(text));
}

}  // namespace kestrovan::webrtc
