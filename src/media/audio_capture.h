// The PC's sound for a session: loopback capture of the streamed app's process tree, or of the
// whole machine's default output, cut into 20 ms frames of 48 kHz stereo float.
//
// An AudioCapture is owned by the session's audio thread and used only there. It opens lazily on
// the first next_audio_frame; per-app capture that cannot be opened falls back to the whole
// machine. Destroying it stops and releases the streams.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "media/audio_format.h"
#include "media/audio_resample.h"
#include "platform/audio.h"

namespace kestrovan::media {

// The streamed window's process, as the session finds it: its id and the file name of its image
// (none when it cannot be read).
struct AudioTarget {
  uint32_t pid = 0;
  std::optional<std::string> exe_name;
};

enum class AudioCaptureState : uint8_t { Unopened, WholeMachine, PerApp };

class AudioCapture {
 public:
  AudioCapture(bool wants_per_app, uint32_t target_pid);
  ~AudioCapture();
  AudioCapture(const AudioCapture&) = delete;
  AudioCapture& operator=(const AudioCapture&) = delete;

  bool wants_per_app() const { return wants_per_app_; }
  uint32_t target_pid() const { return target_pid_; }
  AudioCaptureState state() const { return state_; }

  // The next frame of kFrameValues values, or the error (with its context chain) that ends
  // audio for the session. Blocks at most about 500 ms waiting for sound (plus the opening on
  // the first call); with nothing playing it answers silence. Frames keep pace with real time
  // through silence: after 100 ms or more without packets, the quiet time is answered as silent
  // frames (one now, one per further 20 ms at once on the next calls) before any later sound.
  Result<std::vector<float>, Error> next_frame();

 private:
  Result<void, Error> open();
  Result<void, Error> open_per_app();
  Result<void, Error> open_whole_machine();
  void close();

  const bool wants_per_app_;
  const uint32_t target_pid_;
  AudioCaptureState state_ = AudioCaptureState::Unopened;
  std::unique_ptr<platform::AudioEvent> event_;
  std::unique_ptr<platform::AudioClient> client_;
  std::unique_ptr<platform::AudioCaptureService> capture_;
  bool started_ = false;
  DeviceFormat format_;
  std::vector<float> pending_;
  LoopbackResampler resampler_;
  int silent_frames_owed_ = 0;
};

// True for per-app capture of the window's process; false for the whole machine: the UWP frame
// host "ApplicationFrameHost.exe" (any letter case; logged) or `audio_env` exactly "machine".
bool wants_per_app_audio(const std::optional<std::string>& exe_name, const char* audio_env);

// A capture source for the streamed window's process; never fails, opens nothing yet. Reads
// KESTROVAN_AUDIO.
std::unique_ptr<AudioCapture> open_audio_capture(const AudioTarget& target);

// The next 20 ms frame of `capture` (see AudioCapture::next_frame).
Result<std::vector<float>, Error> next_audio_frame(AudioCapture& capture);

}  // namespace kestrovan::media
