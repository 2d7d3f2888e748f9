// Playback of the viewer's microphone into an output device the user names (`--audio-out` or
// KESTROVAN_AUDIO_OUT, a part of the device's name, typically a virtual cable's playback end).
//
// An AudioPlayback lives on the session task that receives the microphone and is not shared.
// Nothing is queued here: samples that do not fit the free part of the 100 ms device buffer are
// dropped, so latency stays within that buffer. Destroying it stops the stream.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "media/audio_format.h"
#include "platform/audio.h"

namespace kestrovan::media {

class AudioPlayback {
 public:
  AudioPlayback(platform::AudioEndpoint device,
                std::unique_ptr<platform::AudioClient> client,
                std::unique_ptr<platform::AudioRenderService> render,
                uint32_t buffer_frames,
                DeviceFormat format);
  ~AudioPlayback();
  AudioPlayback(const AudioPlayback&) = delete;
  AudioPlayback& operator=(const AudioPlayback&) = delete;

  // The device's friendly name.
  const std::string& name() const { return device_.name; }
  uint32_t buffer_frames() const { return buffer_frames_; }
  const DeviceFormat& format() const { return format_; }

 private:
  friend Result<void, Error> fill_playback_buffer(AudioPlayback&, std::span<const float>);
  platform::AudioEndpoint device_;
  std::unique_ptr<platform::AudioClient> client_;
  std::unique_ptr<platform::AudioRenderService> render_;
  uint32_t buffer_frames_;
  DeviceFormat format_;
};

// Finds the first active output whose name contains `wanted` (Unicode lower case; empty matches
// the first) and starts shared-mode playback on it.
Result<std::unique_ptr<AudioPlayback>, Error> open_output_device(std::string_view wanted);

// The output for the microphone: `wanted` (the `--audio-out` value) or else KESTROVAN_AUDIO_OUT;
// nothing when neither is set (or the variable is not valid UTF-8). A failure gives nothing after
// the warning "no audio output matching {wanted}: {error}".
std::unique_ptr<AudioPlayback> open_audio_output(const std::optional<std::string>& wanted);

// Writes one decoded packet (48 kHz stereo interleaved floats) into the device buffer, converting
// the rate by the nearest earlier sample and the format to the device's. Fails with "getting the
// playback buffer" or "releasing the playback buffer".
Result<void, Error> fill_playback_buffer(AudioPlayback& playback, std::span<const float> samples);

// Unicode lower case of UTF-8 text; nothing when `text` is not valid UTF-8.
std::optional<std::string> lower_case_utf8(std::string_view text);

}  // namespace kestrovan::media
