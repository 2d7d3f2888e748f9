// Codec and header-extension parameters: what a peer connection registers for its media, what the
// SDP offer lists for each media section, and what a transceiver gets as codec preferences.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovan::rtc {

// Well-known RTP header extension URIs.
inline constexpr std::string_view kMidExtensionUri = "urn:ietf:params:rtp-hdrext:sdes:mid";
inline constexpr std::string_view kRtpStreamIdExtensionUri =
    "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";
inline constexpr std::string_view kRepairedRtpStreamIdExtensionUri =
    "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id";
inline constexpr std::string_view kVideoOrientationExtensionUri = "urn:3gpp:video-orientation";
// draft-holmer-rmcat-transport-wide-cc-extensions-01, section 2.
inline constexpr std::string_view kTransportCcExtensionUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
inline constexpr std::string_view kAbsSendTimeExtensionUri =
    "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time";

enum class MediaKind : uint8_t { Audio, Video };

std::string_view media_kind_name(MediaKind kind);  // "audio" / "video"

// One RTCP feedback mechanism of a codec (RFC 4585 section 4.2): type "nack" with parameter "" or
// "pli", "ccm" with "fir", "transport-cc" with "", "goog-remb" with "".
struct RtcpFeedback {
  std::string type;
  std::string parameter;
  bool operator==(const RtcpFeedback&) const = default;
};

struct RtpCodecParameters {
  std::string mime_type;  // "video/VP9", "audio/opus"
  uint32_t clock_rate = 0;
  uint16_t channels = 0;  // 0 for video
  std::string sdp_fmtp_line;
  std::vector<RtcpFeedback> rtcp_feedback;
  uint8_t payload_type = 0;

  // The encoding name of the rtpmap line: the part of the MIME type after the slash.
  std::string_view encoding_name() const;
  bool operator==(const RtpCodecParameters&) const = default;
};

// Whether two codecs are the same codec: MIME type (any case), clock rate, channels, and the fmtp
// parameters that select a different format (VP9 and AV1 profiles, H.264 profile and
// packetization mode). Payload type and feedback do not count.
bool same_codec(const RtpCodecParameters& a, const RtpCodecParameters& b);

// Direction of an extmap attribute (RFC 8285 section 8); Unspecified when the line names none.
enum class ExtmapDirection : uint8_t { Unspecified, SendRecv, SendOnly, RecvOnly, Inactive };

struct RtpHeaderExtensionParameters {
  std::string uri;
  uint16_t id = 0;  // 1-14 one-byte form, 1-255 two-byte form (RFC 8285 section 5)
  ExtmapDirection direction = ExtmapDirection::Unspecified;
  bool operator==(const RtpHeaderExtensionParameters&) const = default;
};

}  // namespace kestrovan::rtc
