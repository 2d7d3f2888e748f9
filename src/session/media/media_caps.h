// The session's media vocabulary: which video codecs it offers and in which order, the exact
// codec descriptions it registers with the peer connection (MIME type, clock rate, fmtp line,
// RTCP feedback, payload type), the descriptions of its two local tracks, the ICE configuration
// it hands to the connection, and a few small switches. Pure functions on plain values, except
// that fixed_bitrate_env reads the environment and session_codec_list may log.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cli.h"
#include "media/pipeline.h"
#include "protocol/hub_messages.h"
#include "protocol/uuid.h"
#include "rtc/media_setup.h"
#include "rtc/rtp_parameters.h"
#include "session/media/media_log.h"
#include "webrtc/transport/transport_types.h"

namespace kestrovan::session {

using media::VideoCodec;

// Payload types the session registers.
inline constexpr uint8_t kAv1PayloadType = 45;
inline constexpr uint8_t kVp9PayloadType = 98;
inline constexpr uint8_t kOpusPayloadType = 111;

// What the stored codec decision says for this session: whether AV1 may be used, and whether in
// hardware.
struct Av1Verdict {
  bool av1 = false;
  bool hardware = false;
  bool operator==(const Av1Verdict&) const = default;
};
// The stored codec decision, asked with the app window's area in pixels (none when unknown); it
// logs its own reasons. An empty function: no decision has been made yet.
using CodecDecisionCheck = std::function<Av1Verdict(std::optional<uint64_t> window_area)>;

// The session's video codecs in offer order. A fixed codec (vp9, vp9-444, vp9-lossless) is
// offered alone; otherwise AV1 (when the decision allows it, or always for av1) comes first and
// VP9 4:2:0 follows; without AV1 VP9 4:2:0 alone. With auto and no decision yet it logs the info
// line "the codec is not decided yet: VP9 for this session" (field session).
std::vector<VideoCodec> session_codec_list(core::CodecChoice preference,
                                           const CodecDecisionCheck& decision,
                                           std::optional<uint64_t> window_area,
                                           std::string_view session_id);

// The codec description without the payload type (the transceiver's codec preference).
rtc::RtpCodecParameters video_codec_capability(const VideoCodec& codec);
// The same with its payload type: AV1 45, VP9 98.
rtc::RtpCodecParameters video_codec_parameters(const VideoCodec& codec);
// The preference list of a codec list, in its order.
std::vector<rtc::RtpCodecParameters> video_codec_parameters(std::span<const VideoCodec> codecs);
// Generic NACK and picture-loss indication.
std::vector<rtc::RtcpFeedback> video_rtcp_feedback();
// Opus: 48 kHz, 2 channels, "minptime=10;useinbandfec=1", no feedback; payload type 0 (the
// registration sets 111).
rtc::RtpCodecParameters opus_fmtp();

// Registers the session's media on a fresh codec registry: the video-orientation extension for
// video, one codec per list entry in order, then Opus with payload type 111. Throws the Error of
// a failed registration.
void register_session_media(rtc::MediaSetup& media, std::span<const VideoCodec> codecs);

// One local track as it is described to the transport layer.
struct TrackEncoding {
  uint32_t ssrc = 0;
  rtc::RtpCodecParameters codec;
  bool operator==(const TrackEncoding&) const = default;
};
struct LocalTrackDescription {
  std::string stream_id;
  std::string track_id;
  std::string label;
  rtc::MediaKind kind = rtc::MediaKind::Video;
  std::vector<TrackEncoding> encodings;
  bool operator==(const LocalTrackDescription&) const = default;
};
inline constexpr char kVideoTrackId[] = "app-video";
inline constexpr char kAudioTrackId[] = "app-audio";
// Stream "kestrovan-<session id>", track and label "app-video", one encoding.
LocalTrackDescription video_track_description(const protocol::Uuid& session_id,
                                              uint32_t ssrc,
                                              const rtc::RtpCodecParameters& codec);
// Stream "kestrovan-audio-<session id>", track and label "app-audio", Opus with 111.
LocalTrackDescription audio_track_description(const protocol::Uuid& session_id, uint32_t ssrc);

// The ICE part of the peer connection's configuration.
struct SessionIceConfiguration {
  std::vector<webrtc::RTCIceServer> ice_servers;
  webrtc::RTCIceTransportPolicy ice_transport_policy = webrtc::RTCIceTransportPolicy::All;
  bool operator==(const SessionIceConfiguration&) const = default;
};
// The request's servers in order (an absent user name or credential as an empty text); the policy
// relay when relay_only, else all.
SessionIceConfiguration peer_connection_config(const protocol::IceConfig& ice);

// True exactly when KESTROVAN_FIXED_BITRATE is the one character "1".
bool fixed_bitrate_env();
bool fixed_bitrate_from(std::optional<std::string_view> value);

// The word after the first "typ" of a candidate line (host, srflx, prflx, relay), or none.
std::optional<std::string> candidate_type_of(std::string_view candidate);

// Whether every sample's magnitude is below 2^-15; an empty frame is silent.
bool is_silent_frame(std::span<const float> samples);

}  // namespace kestrovan::session
