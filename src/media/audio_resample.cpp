#include "media/audio_resample.h"

#include <cmath>
#include <cstring>

namespace kestrovan::media {
namespace {

// Sample `channel` of source frame `frame`, or 0 when the packet does not hold it.
float sample_at(std::span<const std::byte> data,
                const DeviceFormat& f,
                size_t frame,
                size_t channel) {
  const size_t width = f.is_float ? 4 : 2;
  const size_t offset = (frame * f.channels + channel) * width;
  if (offset + width > data.size())
    return 0;
  if (f.is_float) {
    float v;
    std::memcpy(&v, data.data() + offset, sizeof v);
    return v;
  }
  int16_t v;
  std::memcpy(&v, data.data() + offset, sizeof v);
  return static_cast<float>(v) / 32'768.0f;
}

}  // namespace

void LoopbackResampler::append(std::span<const std::byte> data,
                               uint32_t frames,
                               const DeviceFormat& f,
                               std::vector<float>& out) {
  if (frames == 0)
    return;
  const size_t right_channel = f.channels > 1 ? 1 : 0;
  const size_t n = frames;
  // Positions count 1/48,000ths of a source frame, so steps add up exactly: 480 steps of
  // 44,100 land on 441 frames, where a sum of 0.91875s in floating point falls just short and
  // would give a 481st pair.
  const int64_t end = static_cast<int64_t>(n) * kAudioRate;
  int64_t pos = position_;
  while (pos < end) {
    const auto i = static_cast<size_t>(pos / kAudioRate);
    const float frac = static_cast<float>(pos % kAudioRate) / static_cast<float>(kAudioRate);
    float a_left, a_right;
    if (i >= 1) {
      a_left = sample_at(data, f, i - 1, 0);
      a_right = sample_at(data, f, i - 1, right_channel);
    } else {
      a_left = last_left_;
      a_right = last_right_;
    }
    const size_t b = std::min(i, n - 1);
    const float b_left = sample_at(data, f, b, 0);
    const float b_right = sample_at(data, f, b, right_channel);
    out.push_back(a_left + (b_left - a_left) * frac);
    out.push_back(a_right + (b_right - a_right) * frac);
    pos += f.rate;
  }
  position_ = pos - end;
  last_left_ = sample_at(data, f, n - 1, 0);
  last_right_ = sample_at(data, f, n - 1, right_channel);
}

void LoopbackResampler::append_silence(uint32_t frames, uint32_t rate, std::vector<float>& out) {
  // std::round rounds half away from zero.
  const auto pairs = static_cast<size_t>(
      std::round(static_cast<double>(frames) * kAudioRate / static_cast<double>(rate)));
  out.insert(out.end(), pairs * 2, 0.0f);
  last_left_ = 0;
  last_right_ = 0;
}

}  // namespace kestrovan::media
