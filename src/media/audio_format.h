// The device formats the audio code accepts: the mix format rule shared by loopback capture and
// microphone playback, and the 48 kHz stereo float frames everything else works in.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "base/result.h"
#include "platform/audio.h"

namespace kestrovan::media {

// The rate, channel count and frame size of every audio frame the program handles.
inline constexpr uint32_t kAudioRate = 48'000;
inline constexpr uint16_t kAudioChannels = 2;
inline constexpr size_t kSamplesPerChannel = 960;                            // 20 ms at 48 kHz
inline constexpr size_t kFrameValues = kSamplesPerChannel * kAudioChannels;  // 1,920

// A device format as the audio code reads it: float32 or 16-bit signed PCM.
struct DeviceFormat {
  uint16_t channels = 0;
  uint32_t rate = 0;
  bool is_float = false;
  bool operator==(const DeviceFormat&) const = default;
};

// The format rule: the tag, with WAVE_FORMAT_EXTENSIBLE counting as 3 when its sub-format is
// IEEE float and as 1 otherwise; float means tag 3. Anything but 32-bit float or 16-bit PCM fails
// with "unsupported audio format: {bits} bits, tag {tag}"; no channels with "the audio endpoint
// reports no channels"; a rate of 0 with "the audio endpoint reports a rate of 0 Hz".
Result<DeviceFormat, Error> read_device_format(const platform::WaveFormat& format);

// A platform failure as an Error: the system's text under `context`.
Error platform_error(std::string_view context, const platform::SysError& error);

}  // namespace kestrovan::media
