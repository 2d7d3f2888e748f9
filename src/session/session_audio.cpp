#include "session/session_audio.h"

#include <utility>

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

}  // namespace kestrovan::session
