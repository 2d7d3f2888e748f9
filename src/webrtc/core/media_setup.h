// The media a peer connection can send and receive: codecs with their payload types, the RTCP
// feedback of each kind and the RTP header extensions of each kind. The session fills one before
// the connection is built; the core offers and answers from it. A plain value.
//
// Header extensions get one identifier per URI, shared by every media section (RFC 8843 section
// 9.2 wants the same id for the same extension across a BUNDLE group), in registration order:
// 1 to 14 (the one-byte form of RFC 8285), then 16 to 255.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "rtc/rtp_parameters.h"
#include "webrtc/core/core_types.h"
#include "webrtc/core/rtp_records.h"

namespace kestrovan::webrtc {

struct RegisteredHeaderExtension {
  std::string uri;
  uint16_t id = 0;
  // None: every direction.
  std::optional<RTCRtpTransceiverDirection> direction;
  bool operator==(const RegisteredHeaderExtension&) const = default;
};

class MediaSetup {
 public:
  // Refused: a MIME type that is not "<kind>/<name>", a clock rate of 0, a payload type above
  // 127 or in 64..95 (RFC 5761 section 4: those collide with RTCP packet types under rtcp-mux),
  // or a payload type another codec already has (in either kind: the sections share one
  // transport). The same codec registered again is kept once.
  Result<void, WebrtcError> register_codec(rtc::RtpCodecParameters codec, rtc::MediaKind kind);
  // Adds the feedback to every codec of the kind, those registered later included; registering
  // the same feedback again keeps it once.
  void register_feedback(rtc::RtcpFeedback feedback, rtc::MediaKind kind);
  // Refused: a text that is not a URI. The same URI registered again for the kind is kept once
  // (with its first direction).
  Result<void, WebrtcError> register_header_extension(
      std::string uri,
      rtc::MediaKind kind,
      std::optional<RTCRtpTransceiverDirection> direction = std::nullopt);

  // In registration order, feedback applied.
  std::vector<rtc::RtpCodecParameters> codecs(rtc::MediaKind kind) const;
  std::vector<RegisteredHeaderExtension> header_extensions(rtc::MediaKind kind) const;
  std::optional<uint16_t> extension_id(std::string_view uri) const;
  RTCRtpCapabilities capabilities(rtc::MediaKind kind) const;
  // A registered codec of the kind that is the same codec, with its payload type.
  std::optional<rtc::RtpCodecParameters> find_codec(rtc::MediaKind kind,
                                                    const RTCRtpCodecCapability& codec) const;

 private:
  struct PerKind {
    std::vector<rtc::RtpCodecParameters> codecs;
    std::vector<rtc::RtcpFeedback> feedback;
    std::vector<RegisteredHeaderExtension> extensions;
  };
  PerKind& of(rtc::MediaKind kind) { return kind == rtc::MediaKind::Audio ? audio_ : video_; }
  const PerKind& of(rtc::MediaKind kind) const {
    return kind == rtc::MediaKind::Audio ? audio_ : video_;
  }

  PerKind audio_;
  PerKind video_;
  std::vector<std::string> extension_uris_;  // index i has id extension_id_at(i)
};

}  // namespace kestrovan::webrtc
