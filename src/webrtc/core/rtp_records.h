// The W3C records of RTP senders, receivers and tracks as the core keeps and copies them: codec
// capabilities, RTP parameters with their encodings, capabilities per kind, contributing sources,
// and the track description (the local-track record: ids, kind, codings, flags and the
// media-constraint records) with its constructor. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rtc/rtp_parameters.h"
#include "webrtc/core/core_types.h"

namespace kestrovan::webrtc {

// A codec without a payload type (W3C RTCRtpCodecCapability).
struct RTCRtpCodecCapability {
  std::string mime_type;  // "video/VP9"; empty: no codec
  uint32_t clock_rate = 0;
  uint16_t channels = 0;
  std::string sdp_fmtp_line;
  std::vector<rtc::RtcpFeedback> rtcp_feedback;

  static RTCRtpCodecCapability of(const rtc::RtpCodecParameters& codec);
  bool operator==(const RTCRtpCodecCapability&) const = default;
};

// Whether two codecs are the same codec (rtc::same_codec).
bool same_codec(const RTCRtpCodecCapability& a, const RTCRtpCodecCapability& b);

struct RTCRtpHeaderExtensionCapability {
  std::string uri;
  bool operator==(const RTCRtpHeaderExtensionCapability&) const = default;
};

struct RTCRtpCapabilities {
  std::vector<RTCRtpCodecCapability> codecs;
  std::vector<RTCRtpHeaderExtensionCapability> header_extensions;
  bool operator==(const RTCRtpCapabilities&) const = default;
};

struct RTCRtcpParameters {
  std::string cname;
  bool reduced_size = true;
  bool operator==(const RTCRtcpParameters&) const = default;
};

struct RTCRtpParameters {
  std::vector<rtc::RtpHeaderExtensionParameters> header_extensions;
  RTCRtcpParameters rtcp;
  std::vector<rtc::RtpCodecParameters> codecs;
  bool operator==(const RTCRtpParameters&) const = default;
};

struct RTCRtpEncodingParameters {
  std::string rid;
  std::optional<uint32_t> ssrc;
  bool active = true;
  std::optional<uint32_t> max_bitrate;  // bit/s
  std::optional<double> max_framerate;
  std::optional<double> scale_resolution_down_by;
  bool operator==(const RTCRtpEncodingParameters&) const = default;
};

struct RTCRtpSendParameters {
  RTCRtpParameters rtp;
  std::vector<RTCRtpEncodingParameters> encodings;
  bool operator==(const RTCRtpSendParameters&) const = default;
};

struct RTCRtpReceiveParameters {
  RTCRtpParameters rtp;
  bool operator==(const RTCRtpReceiveParameters&) const = default;
};

// W3C RTCRtpContributingSource (and synchronization source, which has the same members).
struct RTCRtpContributingSource {
  SteadyTime timestamp;
  uint32_t source = 0;
  std::optional<double> audio_level;
  uint32_t rtp_timestamp = 0;
  bool operator==(const RTCRtpContributingSource&) const = default;
};

// Media-constraint records of a track (W3C MediaTrackCapabilities, MediaTrackConstraints,
// MediaTrackSettings). Nothing in this system sets or reads their members; the track operations
// copy them whole.
struct MediaTrackCapabilities {
  bool operator==(const MediaTrackCapabilities&) const = default;
};
struct MediaTrackConstraints {
  bool operator==(const MediaTrackConstraints&) const = default;
};
struct MediaTrackSettings {
  bool operator==(const MediaTrackSettings&) const = default;
};

enum class MediaStreamTrackState : uint8_t { Unspecified = 0, Live = 1, Ended = 2 };

// One coding of a track: an SSRC or a rid with its codec.
struct TrackCoding {
  std::string rid;  // empty: none
  std::optional<uint32_t> ssrc;
  RTCRtpCodecCapability codec;
  uint8_t payload_type = 0;  // 0: not chosen
  bool operator==(const TrackCoding&) const = default;
};

struct TrackDescription {
  std::string stream_id;
  std::string track_id;
  std::string label;
  rtc::MediaKind kind = rtc::MediaKind::Video;
  std::vector<TrackCoding> codings;
  bool enabled = true;
  bool muted = false;
  MediaStreamTrackState ready_state = MediaStreamTrackState::Live;
  MediaTrackCapabilities capabilities;
  MediaTrackConstraints constraints;
  MediaTrackSettings settings;
  bool operator==(const TrackDescription&) const = default;
};

// A live, enabled, unmuted track with these ids and codings.
TrackDescription track_description_new(std::string stream_id,
                                       std::string track_id,
                                       std::string label,
                                       rtc::MediaKind kind,
                                       std::vector<TrackCoding> codings);

}  // namespace kestrovan::webrtc
