#include "webrtc/core/rtp_records.h"

namespace kestrovan::webrtc {

RTCRtpCodecCapability RTCRtpCodecCapability::of(const rtc::RtpCodecParameters& codec) {
  return {codec.mime_type, codec.clock_rate, codec.channels, codec.sdp_fmtp_line,
          codec.rtcp_feedback};
}

bool same_codec(const RTCRtpCodecCapability& a, const RTCRtpCodecCapability& b) {
  return rtc::same_codec({a.mime_type, a.clock_rate, a.channels, a.sdp_fmtp_line, {}, 0},
                         {b.mime_type, b.clock_rate, b.channels, b.sdp_fmtp_line, {}, 0});
}

TrackDescription track_description_new(std::string stream_id,
                                       std::string track_id,
                                       std::string label,
                                       rtc::MediaKind kind,
                                       std::vector<TrackCoding> codings) {
  TrackDescription d;
  d.stream_id = std::move(stream_id);
  d.track_id = std::move(track_id);
  d.label = std::move(label);
  d.kind = kind;
  d.codings = std::move(codings);
  return d;
}

}  // namespace kestrovan::webrtc
