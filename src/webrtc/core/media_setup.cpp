#include "webrtc/core/media_setup.h"

namespace kestrovan::webrtc {

RTCRtpCapabilities media_capabilities(const MediaSetup& media, rtc::MediaKind kind) {
  RTCRtpCapabilities out;
  for (const auto& c : media.codecs(kind))
    out.codecs.push_back(RTCRtpCodecCapability::of(c));
  for (const auto& e : media.header_extensions(kind))
    out.header_extensions.push_back({e.uri});
  return out;
}

std::optional<rtc::RtpCodecParameters> find_codec(const MediaSetup& media,
                                                  rtc::MediaKind kind,
                                                  const RTCRtpCodecCapability& codec) {
  for (const auto& c : media.codecs(kind))
    if (same_codec(RTCRtpCodecCapability::of(c), codec))
      return c;
  return std::nullopt;
}

bool extension_usable(const RegisteredHeaderExtension& e, RTCRtpTransceiverDirection d) {
  switch (e.direction) {
    case rtc::ExtmapDirection::Unspecified:
    case rtc::ExtmapDirection::SendRecv:
      return true;
    case rtc::ExtmapDirection::SendOnly:
      return direction_sends(d);
    case rtc::ExtmapDirection::RecvOnly:
      return direction_receives(d);
    case rtc::ExtmapDirection::Inactive:
      break;
  }
  return false;
}

}  // namespace kestrovan::webrtc
