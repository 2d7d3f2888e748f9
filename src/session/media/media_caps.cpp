#include "session/media/media_caps.h"

#include <cmath>
#include <cstdlib>

#include "base/log.h"
#include "base/utf8.h"

namespace kestrovan::session {
namespace {

// Below this magnitude a sample is quieter than the last bit of 16-bit audio.
constexpr float kSilence = 1.0f / 32768.0f;

}  // namespace

std::vector<VideoCodec> session_codec_list(core::CodecChoice preference,
                                           const CodecDecisionCheck& decision,
                                           std::optional<uint64_t> window_area,
                                           std::string_view session_id) {
  using core::CodecChoice;
  const VideoCodec vp9 = VideoCodec::Vp9{media::ChromaFormat::I420, false};
  switch (preference) {
    case CodecChoice::Vp9:
      return {vp9};
    case CodecChoice::Vp9With444:
      return {VideoCodec::Vp9{media::ChromaFormat::I444, false}};
    case CodecChoice::Vp9Lossless:
      return {VideoCodec::Vp9{media::ChromaFormat::I444, true}};
    case CodecChoice::Auto:
    case CodecChoice::Av1:
      break;
  }
  Av1Verdict verdict;
  if (decision) {
    verdict = decision(window_area);
  } else if (preference == CodecChoice::Auto) {
    KLOG_INFO(kSessionMediaLogTarget, "the codec is not decided yet: VP9 for this session",
              {"session", session_id});
  }
  if (verdict.av1 || preference == CodecChoice::Av1)
    return {VideoCodec::Av1{verdict.hardware}, vp9};
  return {vp9};
}

std::vector<rtc::RtcpFeedback> video_rtcp_feedback() {
  return {{"nack", ""}, {"nack", "pli"}};
}

rtc::RtpCodecParameters video_codec_capability(const VideoCodec& codec) {
  rtc::RtpCodecParameters p;
  p.clock_rate = 90000;
  p.channels = 0;
  p.rtcp_feedback = video_rtcp_feedback();
  if (std::holds_alternative<VideoCodec::Av1>(codec.kind)) {
    p.mime_type = "video/AV1";
    p.sdp_fmtp_line = "level-idx=5;profile=0;tier=0";
  } else {
    const auto& vp9 = std::get<VideoCodec::Vp9>(codec.kind);
    p.mime_type = "video/VP9";
    p.sdp_fmtp_line = vp9.chroma == media::ChromaFormat::I420 ? "profile-id=0" : "profile-id=1";
  }
  return p;
}

rtc::RtpCodecParameters video_codec_parameters(const VideoCodec& codec) {
  auto p = video_codec_capability(codec);
  p.payload_type =
      std::holds_alternative<VideoCodec::Av1>(codec.kind) ? kAv1PayloadType : kVp9PayloadType;
  return p;
}

std::vector<rtc::RtpCodecParameters> video_codec_parameters(std::span<const VideoCodec> codecs) {
  std::vector<rtc::RtpCodecParameters> out;
  out.reserve(codecs.size());
  for (const auto& c : codecs)
    out.push_back(video_codec_parameters(c));
  return out;
}

rtc::RtpCodecParameters opus_fmtp() {
  rtc::RtpCodecParameters p;
  p.mime_type = "audio/opus";
  p.clock_rate = 48000;
  p.channels = 2;
  p.sdp_fmtp_line = "minptime=10;useinbandfec=1";
  return p;
}

void register_session_media(rtc::MediaSetup& media, std::span<const VideoCodec> codecs) {
  media.register_header_extension(rtc::kVideoOrientationExtensionUri, rtc::MediaKind::Video);
  for (const auto& c : codecs)
    media.register_codec(video_codec_parameters(c), rtc::MediaKind::Video);
  auto opus = opus_fmtp();
  opus.payload_type = kOpusPayloadType;
  media.register_codec(opus, rtc::MediaKind::Audio);
}

LocalTrackDescription video_track_description(const protocol::Uuid& session_id,
                                              uint32_t ssrc,
                                              const rtc::RtpCodecParameters& codec) {
  return {"kestrovan-" + session_id.to_string(),
          kVideoTrackId,
          kVideoTrackId,
          rtc::MediaKind::Video,
          {{ssrc, codec}}};
}

LocalTrackDescription audio_track_description(const protocol::Uuid& session_id, uint32_t ssrc) {
  auto opus = opus_fmtp();
  opus.payload_type = kOpusPayloadType;
  return {"kestrovan-audio-" + session_id.to_string(),
          kAudioTrackId,
          kAudioTrackId,
          rtc::MediaKind::Audio,
          {{ssrc, opus}}};
}

SessionIceConfiguration peer_connection_config(const protocol::IceConfig& ice) {
  SessionIceConfiguration out;
  out.ice_servers.reserve(ice.servers.size());
  for (const auto& s : ice.servers)
    out.ice_servers.push_back({s.urls, s.username.value_or(""), s.credential.value_or("")});
  out.ice_transport_policy =
      ice.relay_only ? webrtc::RTCIceTransportPolicy::Relay : webrtc::RTCIceTransportPolicy::All;
  return out;
}

bool fixed_bitrate_from(std::optional<std::string_view> value) {
  return value && *value == "1";
}

bool fixed_bitrate_env() {
  const char* value = std::getenv("KESTROVAN_FIXED_BITRATE");
  return fixed_bitrate_from(value ? std::optional<std::string_view>(value) : std::nullopt);
}

std::optional<std::string> candidate_type_of(std::string_view candidate) {
  const auto words = split_white_space(candidate);
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "typ")
      return std::string(words[i + 1]);
  }
  return std::nullopt;
}

bool is_silent_frame(std::span<const float> samples) {
  for (float s : samples) {
    if (!(std::fabs(s) < kSilence))
      return false;
  }
  return true;
}

}  // namespace kestrovan::session
