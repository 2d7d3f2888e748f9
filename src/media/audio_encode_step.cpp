#include "media/audio_encode_step.h"

#include <algorithm>
#include <cmath>

#include "media/audio_format.h"

namespace kestrovan::media {

bool is_silent_frame(std::span<const float> frame) {
  return std::all_of(frame.begin(), frame.end(),
                     [](float v) { return std::fabs(v) < kSilenceLevel; });
}

Result<std::optional<EncodedAudio>, Error> AudioEncodeStep::push(std::span<const float> frame) {
  const uint32_t timestamp = next_timestamp_;
  if (frame.size() == kFrameValues && is_silent_frame(frame)) {
    next_timestamp_ += kSamplesPerChannel;
    return std::optional<EncodedAudio>();
  }
  if (frame.size() != kFrameValues) {
    return Err{Error::format("expected {} samples, got {}", kFrameValues, frame.size())};
  }
  auto packet = opus_encode_frame(encoder_, frame);
  if (!packet)
    return Err{packet.error()};
  next_timestamp_ += kSamplesPerChannel;
  return std::optional<EncodedAudio>(EncodedAudio{std::move(*packet), timestamp});
}

}  // namespace kestrovan::media
