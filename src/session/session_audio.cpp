#include "session/session_audio.h"

#include <utility>

#include "base/log.h"
#include "session/session_log.h"

namespace kestrovan::session {

Result<std::optional<rtc::RtpPacket>, std::string> AudioRtpStream::push(
    std::span<const float> buffer) {
  auto encoded = step_.push(buffer);
  if (!encoded.ok())
    return Err{std::string("audio encoding failed: ") + encoded.error().joined()};
  if (!encoded.value())
    return std::optional<rtc::RtpPacket>{};
  rtc::RtpPacket packet;
  packet.header.payload_type = kAudioPayloadType;
  packet.header.sequence_number = next_sequence_;
  packet.header.timestamp = encoded.value()->rtp_timestamp;
  packet.header.ssrc = ssrc_;
  packet.payload = std::move(encoded.value()->payload);
  if (packet.serialized_size() > kAudioMaxRtpPacket)
    return Err{"audio packetization failed: the packet of " +
               std::to_string(packet.serialized_size()) + " bytes is over " +
               std::to_string(kAudioMaxRtpPacket)};
  ++next_sequence_;  // wraps
  return std::optional<rtc::RtpPacket>{std::move(packet)};
}

Result<void, Error> SessionMicrophone::on_track(std::string_view session_id) {
  if (decoder_)
    return {};
  auto player = media::open_audio_output(output_name_);
  if (!player) {
    KLOG_INFO(kSessionLogTarget,
              "the viewer is sending a microphone, but there is nowhere to play it",
              {"session_id", session_id});
    return {};
  }
  KLOG_INFO(kSessionLogTarget, "microphone in, playing to " + player->name(),
            {"session_id", session_id});
  auto decoder = media::OpusFrameDecoder::create();
  if (!decoder.ok())
    return Err{decoder.error()};
  player_ = std::move(player);
  decoder_.emplace(std::move(decoder).value());
  return {};
}

void SessionMicrophone::on_packet(ByteSpan payload, std::string_view session_id) {
  if (!decoder_ || !player_)
    return;
  auto samples = media::opus_decode_frame(*decoder_, payload);
  if (!samples.ok()) {
    KLOG_DEBUG(kSessionLogTarget, "dropping a microphone packet: " + samples.error().joined(),
               {"session_id", session_id});
    return;
  }
  auto played = media::fill_playback_buffer(*player_, samples.value());
  if (!played.ok()) {
    KLOG_WARN(kSessionLogTarget, "could not play the microphone: " + played.error().joined(),
              {"session_id", session_id});
    decoder_.reset();
  }
}

}  // namespace kestrovan::session
