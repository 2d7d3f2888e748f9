// The core's record of one W3C transceiver with its sender and receiver, as the core keeps it and
// as readers see it through PeerConnectionCore::transceiver(). Plain values.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "webrtc/core/core_types.h"
#include "webrtc/core/rtp_records.h"

namespace kestrovan::webrtc {

struct CoreSender {
  // The track this sender sends (replace_track changes it).
  TrackDescription track;
  std::vector<std::string> stream_ids;
  // One per coding of the track it was created with; their SSRCs are the sender's.
  std::vector<RTCRtpEncodingParameters> encodings;
};

struct CoreReceiver {
  // The remote track this receiver receives: ids from the remote description's msid, codings
  // from its SSRCs (the core adds the SSRCs it meets).
  TrackDescription track;
  std::vector<RTCRtpContributingSource> contributing_sources;
  std::vector<RTCRtpContributingSource> synchronization_sources;
};

struct CoreTransceiver {
  rtc::MediaKind kind = rtc::MediaKind::Video;
  // Set when a description that ties the transceiver to a media section is applied.
  std::optional<std::string> mid;
  RTCRtpTransceiverDirection direction = RTCRtpTransceiverDirection::SendRecv;
  // What the last completed negotiation settled; Unspecified before one.
  RTCRtpTransceiverDirection current_direction = RTCRtpTransceiverDirection::Unspecified;
  bool stopped = false;
  bool created_by_add_track = false;
  // The current direction has been sendrecv or sendonly at some time: add_track does not reuse it.
  bool has_sent = false;
  // Present while a track is attached (remove_track empties it).
  std::optional<CoreSender> sender;
  std::optional<CoreReceiver> receiver;
  // The codecs offered for this transceiver, in order; empty: every registered codec.
  std::vector<rtc::RtpCodecParameters> codec_preferences;
  // What its media section negotiated last (payload types, feedback, extension ids).
  std::vector<rtc::RtpCodecParameters> negotiated_codecs;
  std::vector<rtc::RtpHeaderExtensionParameters> negotiated_extensions;

  bool sending() const { return direction_sends(direction) && sender.has_value(); }
  bool receiving() const { return direction_receives(direction) && receiver.has_value(); }
};

// W3C RTCRtpTransceiverInit.
struct RTCRtpTransceiverInit {
  RTCRtpTransceiverDirection direction = RTCRtpTransceiverDirection::SendRecv;
  // Empty: one encoding per coding of the track.
  std::vector<RTCRtpEncodingParameters> send_encodings;
};

// A data channel: one the application asked for (the SCTP transport opens it once it is up) or
// one the peer opened.
struct DataChannelRecord {
  uint64_t id = 0;
  std::string label;
  RTCDataChannelInit init;
  bool remote = false;  // opened by the peer
  RTCDataChannelState state = RTCDataChannelState::Connecting;
  uint32_t buffered_amount_low_threshold = 0;
  uint32_t buffered_amount_high_threshold = 0;
  // The SCTP transport's channel while this one has its stream; none before the transport opened
  // it and once the channel closed.
  std::optional<uint64_t> transport_id;
  // The SCTP stream, once the transport chose it.
  std::optional<uint16_t> stream;
  uint64_t messages_sent = 0;
  uint64_t bytes_sent = 0;
  uint64_t messages_received = 0;
  uint64_t bytes_received = 0;

  bool has_stream() const { return transport_id.has_value(); }
};

}  // namespace kestrovan::webrtc
