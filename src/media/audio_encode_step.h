// The session's encode step for the PC's sound: one captured 20 ms frame in, at most one Opus
// packet out with its RTP timestamp. Frames of silence are not encoded, but the timestamp still
// advances by one frame, so the viewer's clock stays with the PC's through silence.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "media/opus_codec.h"

namespace kestrovan::media {

// A frame whose values all stay below this magnitude (2^-15) is silence.
inline constexpr float kSilenceLevel = 1.0f / 32'768.0f;

bool is_silent_frame(std::span<const float> frame);

struct EncodedAudio {
  Bytes payload;
  uint32_t rtp_timestamp = 0;  // 48 kHz units
};

// Lives on the session's audio thread.
class AudioEncodeStep {
 public:
  AudioEncodeStep(OpusFrameEncoder encoder, uint32_t first_timestamp)
      : encoder_(std::move(encoder)), next_timestamp_(first_timestamp) {}

  // Nothing for a silent frame. Fails with "expected {expected} samples, got {count}" for a frame
  // that is not kFrameValues long, and with the encoder's error; the timestamp moves on for every
  // frame that was not refused.
  Result<std::optional<EncodedAudio>, Error> push(std::span<const float> frame);

  uint32_t next_timestamp() const { return next_timestamp_; }

 private:
  OpusFrameEncoder encoder_;
  uint32_t next_timestamp_;
};

}  // namespace kestrovan::media
