#include "webrtc/core/core_types.h"

#include <fmt/format.h>

#include "ice/candidate.h"

namespace kestrovan::webrtc {
namespace {

Result<RTCSessionDescription, WebrtcError> parsed(RTCSdpType type, std::string sdp) {
  if (auto d = rtc::SessionDescription::parse(sdp); !d)
    return Err{core_error(d.error())};
  return RTCSessionDescription{type, std::move(sdp)};
}

RTCIceCandidateType candidate_type_of(ice::CandidateType t) {
  switch (t) {
    case ice::CandidateType::Host:
      return RTCIceCandidateType::Host;
    case ice::CandidateType::ServerReflexive:
      return RTCIceCandidateType::Srflx;
    case ice::CandidateType::PeerReflexive:
      return RTCIceCandidateType::Prflx;
    case ice::CandidateType::Relay:
      return RTCIceCandidateType::Relay;
    case ice::CandidateType::Unspecified:
      break;
  }
  return RTCIceCandidateType::Unspecified;
}

}  // namespace

std::string RTCRtpSenderId::debug_text() const {
  return fmt::format("RTCRtpSenderId({})", index);
}

std::string RTCRtpReceiverId::debug_text() const {
  return fmt::format("RTCRtpReceiverId({})", index);
}

std::string_view signaling_state_text(RTCSignalingState s) {
  switch (s) {
    case RTCSignalingState::Stable:
      return "stable";
    case RTCSignalingState::HaveLocalOffer:
      return "have-local-offer";
    case RTCSignalingState::HaveRemoteOffer:
      return "have-remote-offer";
    case RTCSignalingState::HaveLocalPranswer:
      return "have-local-pranswer";
    case RTCSignalingState::HaveRemotePranswer:
      return "have-remote-pranswer";
    case RTCSignalingState::Closed:
      return "closed";
    case RTCSignalingState::Unspecified:
      break;
  }
  return "Unspecified";
}

std::string_view dtls_transport_state_text(RTCDtlsTransportState s) {
  switch (s) {
    case RTCDtlsTransportState::New:
      return "new";
    case RTCDtlsTransportState::Connecting:
      return "connecting";
    case RTCDtlsTransportState::Connected:
      return "connected";
    case RTCDtlsTransportState::Closed:
      return "closed";
    case RTCDtlsTransportState::Failed:
      return "failed";
    case RTCDtlsTransportState::Unspecified:
      break;
  }
  return "Unspecified";
}

std::string_view data_channel_state_text(RTCDataChannelState s) {
  switch (s) {
    case RTCDataChannelState::Connecting:
      return "connecting";
    case RTCDataChannelState::Open:
      return "open";
    case RTCDataChannelState::Closing:
      return "closing";
    case RTCDataChannelState::Closed:
      return "closed";
    case RTCDataChannelState::Unspecified:
      break;
  }
  return "Unspecified";
}

std::string_view ice_gathering_state_text(RTCIceGatheringState s) {
  switch (s) {
    case RTCIceGatheringState::New:
      return "new";
    case RTCIceGatheringState::Gathering:
      return "gathering";
    case RTCIceGatheringState::Complete:
      return "complete";
    case RTCIceGatheringState::Unspecified:
      break;
  }
  return "Unspecified";
}

std::string_view ice_connection_state_text(RTCIceConnectionState s) {
  switch (s) {
    case RTCIceConnectionState::New:
      return "new";
    case RTCIceConnectionState::Checking:
      return "checking";
    case RTCIceConnectionState::Connected:
      return "connected";
    case RTCIceConnectionState::Completed:
      return "completed";
    case RTCIceConnectionState::Disconnected:
      return "disconnected";
    case RTCIceConnectionState::Failed:
      return "failed";
    case RTCIceConnectionState::Closed:
      return "closed";
    case RTCIceConnectionState::Unspecified:
      break;
  }
  return "Unspecified";
}

std::string_view peer_connection_state_text(RTCPeerConnectionState s) {
  switch (s) {
    case RTCPeerConnectionState::New:
      return "new";
    case RTCPeerConnectionState::Connecting:
      return "connecting";
    case RTCPeerConnectionState::Connected:
      return "connected";
    case RTCPeerConnectionState::Disconnected:
      return "disconnected";
    case RTCPeerConnectionState::Failed:
      return "failed";
    case RTCPeerConnectionState::Closed:
      return "closed";
    case RTCPeerConnectionState::Unspecified:
      break;
  }
  return "Unspecified";
}

std::string_view transceiver_direction_text(RTCRtpTransceiverDirection d) {
  switch (d) {
    case RTCRtpTransceiverDirection::SendRecv:
      return "sendrecv";
    case RTCRtpTransceiverDirection::SendOnly:
      return "sendonly";
    case RTCRtpTransceiverDirection::RecvOnly:
      return "recvonly";
    case RTCRtpTransceiverDirection::Inactive:
      return "inactive";
    case RTCRtpTransceiverDirection::Unspecified:
      break;
  }
  return "Unspecified";
}

bool direction_sends(RTCRtpTransceiverDirection d) {
  return d == RTCRtpTransceiverDirection::SendRecv || d == RTCRtpTransceiverDirection::SendOnly;
}

bool direction_receives(RTCRtpTransceiverDirection d) {
  return d == RTCRtpTransceiverDirection::SendRecv || d == RTCRtpTransceiverDirection::RecvOnly;
}

RTCRtpTransceiverDirection direction_of(bool sends, bool receives) {
  if (sends && receives)
    return RTCRtpTransceiverDirection::SendRecv;
  if (sends)
    return RTCRtpTransceiverDirection::SendOnly;
  if (receives)
    return RTCRtpTransceiverDirection::RecvOnly;
  return RTCRtpTransceiverDirection::Inactive;
}

rtc::MediaDirection to_media_direction(RTCRtpTransceiverDirection d) {
  switch (d) {
    case RTCRtpTransceiverDirection::SendRecv:
      return rtc::MediaDirection::SendRecv;
    case RTCRtpTransceiverDirection::SendOnly:
      return rtc::MediaDirection::SendOnly;
    case RTCRtpTransceiverDirection::RecvOnly:
      return rtc::MediaDirection::RecvOnly;
    case RTCRtpTransceiverDirection::Inactive:
    case RTCRtpTransceiverDirection::Unspecified:
      break;
  }
  return rtc::MediaDirection::Inactive;
}

RTCRtpTransceiverDirection from_media_direction(rtc::MediaDirection d) {
  switch (d) {
    case rtc::MediaDirection::SendRecv:
      return RTCRtpTransceiverDirection::SendRecv;
    case rtc::MediaDirection::SendOnly:
      return RTCRtpTransceiverDirection::SendOnly;
    case rtc::MediaDirection::RecvOnly:
      return RTCRtpTransceiverDirection::RecvOnly;
    case rtc::MediaDirection::Inactive:
      break;
  }
  return RTCRtpTransceiverDirection::Inactive;
}

Result<RTCSessionDescription, WebrtcError> RTCSessionDescription::offer(std::string sdp) {
  return parsed(RTCSdpType::Offer, std::move(sdp));
}

Result<RTCSessionDescription, WebrtcError> RTCSessionDescription::pranswer(std::string sdp) {
  return parsed(RTCSdpType::Pranswer, std::move(sdp));
}

Result<RTCSessionDescription, WebrtcError> RTCSessionDescription::answer(std::string sdp) {
  return parsed(RTCSdpType::Answer, std::move(sdp));
}

std::string_view ice_candidate_type_text(RTCIceCandidateType t) {
  switch (t) {
    case RTCIceCandidateType::Host:
      return "host";
    case RTCIceCandidateType::Srflx:
      return "srflx";
    case RTCIceCandidateType::Prflx:
      return "prflx";
    case RTCIceCandidateType::Relay:
      return "relay";
    case RTCIceCandidateType::Unspecified:
      break;
  }
  return "Unspecified";
}

RTCIceCandidate RTCIceCandidate::from_candidate(const ice::Candidate& c) {
  RTCIceCandidate out;
  out.stats_id = c.id;
  out.foundation = ice::candidate_foundation(c);
  out.priority = ice::candidate_priority(c);
  out.address = c.address;
  out.protocol =
      ice::network_type_is_tcp(c.network_type) ? RTCIceProtocol::Tcp : RTCIceProtocol::Udp;
  out.port = c.port;
  out.typ = candidate_type_of(c.candidate_type);
  out.component = c.component;
  if (auto related = ice::candidate_related_address(c)) {
    out.related_address = related->address;
    out.related_port = related->port;
  }
  if (c.tcp_type != ice::TcpType::Unspecified)
    out.tcp_type = std::string(ice::tcp_type_text(c.tcp_type));
  out.url = c.url;
  out.line = ice::marshal_candidate(c);
  return out;
}

RTCIceCandidateInit RTCIceCandidate::to_json() const {
  RTCIceCandidateInit init;
  init.candidate = "candidate:" + line;
  init.sdp_mid = "";
  init.sdp_mline_index = 0;
  init.url = url;
  return init;
}

const std::string& track_event_track_id(const CoreTrackEvent& e) {
  return std::visit(
      [](const auto& v) -> const std::string& {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, TrackOpened>)
          return v.init.track_id;
        else
          return v.track_id;
      },
      e);
}

std::string core_event_text(const CoreEvent& e) {
  struct Visitor {
    std::string operator()(const NegotiationNeeded&) const { return "NegotiationNeeded"; }
    std::string operator()(const RTCIceCandidate& c) const {
      return fmt::format("IceCandidate({})", c.line);
    }
    std::string operator()(const RTCPeerConnectionIceErrorEvent& c) const {
      return fmt::format("IceCandidateError({} {})", c.url, c.error_code);
    }
    std::string operator()(RTCSignalingState s) const {
      return fmt::format("SignalingState({})", signaling_state_text(s));
    }
    std::string operator()(RTCIceConnectionState s) const {
      return fmt::format("IceConnectionState({})", ice_connection_state_text(s));
    }
    std::string operator()(RTCIceGatheringState s) const {
      return fmt::format("IceGatheringState({})", ice_gathering_state_text(s));
    }
    std::string operator()(RTCPeerConnectionState s) const {
      return fmt::format("ConnectionState({})", peer_connection_state_text(s));
    }
    std::string operator()(const DataChannelStateEvent& d) const {
      return fmt::format("DataChannel(kind {}, id {})", d.kind, d.id);
    }
    std::string operator()(const CoreTrackEvent& t) const {
      static constexpr std::string_view kNames[] = {"OnOpen", "OnError", "OnEnding", "OnEnded"};
      return fmt::format("Track({} {})", kNames[t.index()], track_event_track_id(t));
    }
  };
  return std::visit(Visitor{}, e);
}

}  // namespace kestrovan::webrtc
