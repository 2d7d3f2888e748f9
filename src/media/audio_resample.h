// Conversion of captured packets to 48 kHz stereo float by linear interpolation, carrying the
// position and the last source frame from one packet to the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "media/audio_format.h"

namespace kestrovan::media {

// One per capture stream; lives on the capture thread.
class LoopbackResampler {
 public:
  // Appends the packet's frames, converted, to `out` (left, right interleaved). Values of 16-bit
  // sources are divided by 32,768; channels past the second are ignored (a mono source feeds
  // both); bytes missing from the packet read as 0.
  void append(std::span<const std::byte> data,
              uint32_t frames,
              const DeviceFormat& format,
              std::vector<float>& out);
  // A packet flagged silent: round(frames × 48,000 / rate) zero pairs; the remembered last frame
  // becomes 0 and the position stays.
  void append_silence(uint32_t frames, uint32_t rate, std::vector<float>& out);

 private:
  // In 1/48,000ths of a source frame, relative to the next packet's first frame.
  int64_t position_ = 0;
  float last_left_ = 0;
  float last_right_ = 0;
};

}  // namespace kestrovan::media
