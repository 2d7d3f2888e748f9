// The PC's sound as RTP: each captured 20 ms frame becomes at most one Opus packet (silence
// becomes none, while the timestamp keeps running).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"
#include "base/bytes.h"
#include "base/error.h"
#include "media/audio_encode_step.h"
#include "media/microphone_playback.h"
#include "media/opus_codec.h"
#include "rtc/rtp_packet.h"

namespace kestrovan::session {

inline constexpr uint8_t kAudioPayloadType = 111;
inline constexpr size_t kAudioMaxRtpPacket = 1'200;  // bytes, header included

// Lives on the session's "audio-encode" thread.
class AudioRtpStream {
 public:
  AudioRtpStream(media::OpusFrameEncoder encoder, uint32_t ssrc, uint16_t first_sequence,
                 uint32_t first_timestamp)
      : step_(std::move(encoder), first_timestamp), ssrc_(ssrc), next_sequence_(first_sequence) {}

  // The packet for one captured buffer, or none for silence. Fails with the warn line that ends
  // the thread: "audio encoding failed: {error}" (a buffer that is not 1,920 values, or the
  // encoder's failure) or "audio packetization failed: {error}".
  Result<std::optional<rtc::RtpPacket>, std::string> push(std::span<const float> buffer);

  uint32_t next_timestamp() const { return step_.next_timestamp(); }
  uint16_t next_sequence() const { return next_sequence_; }

 private:
  media::AudioEncodeStep step_;
  uint32_t ssrc_;
  uint16_t next_sequence_;
};

// The viewer's microphone, played on the PC when an output was chosen. Lives in the session loop.
class SessionMicrophone {
 public:
  explicit SessionMicrophone(std::optional<std::string> output_name)
      : output_name_(std::move(output_name)) {}

  // The viewer's track arrived: opens the output and the decoder once. Fails (ending the session)
  // with "creating the Opus decoder: {error}".
  Result<void, Error> on_track(std::string_view session_id);
  // One RTP payload of the track: decoded and played; ignored while nothing plays. A playback
  // failure drops the decoder, so later packets are ignored.
  void on_packet(ByteSpan payload, std::string_view session_id);
  bool playing() const { return decoder_.has_value(); }

 private:
  std::optional<std::string> output_name_;
  std::unique_ptr<media::AudioPlayback> player_;
  std::optional<media::OpusFrameDecoder> decoder_;
};

}  // namespace kestrovan::session
