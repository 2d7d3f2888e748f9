#include "media/audio_capture.h"

#include <algorithm>
#include <cstdlib>

#include "base/ascii.h"
#include "base/log.h"
#include "platform/services.h"

namespace kestrovan::media {
namespace {

constexpr char kTarget[] = "kestrovan_streamer::platform::windows::audio";
constexpr char kChoiceTarget[] = "kestrovan_streamer::platform::windows";

// The UWP frame host: the window belongs to it, the sound to the app's own process.
constexpr std::string_view kFrameHost = "ApplicationFrameHost.exe";

// The device buffer asked for: 100 ms.
constexpr auto kDeviceBuffer = std::chrono::milliseconds(100);
// How long a per-app activation may take to complete.
constexpr auto kActivationWait = std::chrono::seconds(5);
// How long a frame waits for sound before it answers silence, and how often it looks.
constexpr auto kSoundWait = std::chrono::milliseconds(500);
constexpr auto kPoll = std::chrono::milliseconds(5);
constexpr auto kFrameDuration = std::chrono::milliseconds(20);
// No packet for this long is silence rather than the device's jitter (its period is 10 ms).
constexpr auto kQuietSpell = std::chrono::milliseconds(100);
// Room for four frames of pending values.
constexpr size_t kPendingReserve = 4 * kFrameValues;

Err<Error> failed(std::string_view context, const platform::SysError& e) {
  return Err{platform_error(context, e)};
}

}  // namespace

bool wants_per_app_audio(const std::optional<std::string>& exe_name, const char* audio_env) {
  if (exe_name && ascii_iequal(*exe_name, kFrameHost)) {
    KLOG_INFO(kChoiceTarget, "a UWP app; sending the whole machine's sound");
    return false;
  }
  if (audio_env && std::string_view(audio_env) == "machine")
    return false;
  return true;
}

std::unique_ptr<AudioCapture> open_audio_capture(const AudioTarget& target) {
  const bool per_app = wants_per_app_audio(target.exe_name, std::getenv("KESTROVAN_AUDIO"));
  return std::make_unique<AudioCapture>(per_app, target.pid);
}

Result<std::vector<float>, Error> next_audio_frame(AudioCapture& capture) {
  return capture.next_frame();
}

AudioCapture::AudioCapture(bool wants_per_app, uint32_t target_pid)
    : wants_per_app_(wants_per_app), target_pid_(target_pid) {}

AudioCapture::~AudioCapture() {
  close();
}

void AudioCapture::close() {
  if (started_ && client_)
    (void)client_->stop();  // an error on the way out changes nothing
  started_ = false;
  capture_.reset();
  client_.reset();
  event_.reset();
  pending_ = {};
  state_ = AudioCaptureState::Unopened;
}

Result<void, Error> AudioCapture::open() {
  if (wants_per_app_) {
    auto per_app = open_per_app();
    if (per_app)
      return Ok{};
    KLOG_INFO(kTarget, fmt::format("no per-app audio ({}); sending the whole machine's sound",
                                   per_app.error().joined()));
    close();
  }
  auto machine = open_whole_machine();
  if (!machine)
    close();
  return machine;
}

Result<void, Error> AudioCapture::open_per_app() {
  platform::Audio& audio = platform::audio();
  auto activation = audio.activate_process_loopback(target_pid_, /*include_tree=*/true);
  if (!activation)
    return failed("per-app audio capture is not available", activation.error());
  platform::Clock& clock = platform::clock();
  if (!(*activation)->wait_until(clock.steady_now() + kActivationWait)) {
    return Err{Error("per-app audio activation never completed")};
  }
  auto result = (*activation)->result();
  if (!result)
    return failed("reading the activation result", result.error());
  if (result->activate_result < 0) {
    return Err{Error::format("0x{:08X}", static_cast<uint32_t>(result->activate_result))
                   .with_context("per-app audio activation failed")};
  }
  if (result->kind == platform::ActivatedInterface::None) {
    return Err{Error("activation returned no audio client")};
  }
  if (result->kind != platform::ActivatedInterface::AudioClient || !result->client) {
    return Err{Error("activation returned something other than an audio client")};
  }
  client_ = std::move(result->client);

  // The engine converts the app's sound to 48 kHz stereo float for us.
  const platform::WaveFormat wanted{.tag = platform::kWaveFormatIeeeFloat,
                                    .channels = kAudioChannels,
                                    .rate = kAudioRate,
                                    .bits = 32};
  auto init = client_->initialize({.loopback = true,
                                   .event_callback = true,
                                   .autoconvert_pcm = true,
                                   .buffer = kDeviceBuffer,
                                   .format = wanted});
  if (!init)
    return failed("initializing per-app capture", init.error());
  auto event = audio.create_event();
  if (!event)
    return failed("creating the audio event", event.error());
  event_ = std::move(*event);
  if (auto set = client_->set_event_handle(*event_); !set) {
    event_.reset();
    return failed("setting the audio event", set.error());
  }
  auto service = client_->capture_service();
  if (!service)
    return failed("getting the capture service", service.error());
  capture_ = std::move(*service);
  if (auto start = client_->start(); !start)
    return failed("starting per-app capture", start.error());
  started_ = true;
  format_ = {.channels = kAudioChannels, .rate = kAudioRate, .is_float = true};
  state_ = AudioCaptureState::PerApp;
  KLOG_INFO(kTarget, "capturing the app's own sound (and its child processes')",
            {"pid", target_pid_});
  return Ok{};
}

Result<void, Error> AudioCapture::open_whole_machine() {
  platform::Audio& audio = platform::audio();
  auto endpoint = audio.default_render_endpoint();
  if (!endpoint)
    return failed("no audio output device to capture from", endpoint.error());
  auto client = audio.activate(*endpoint);
  if (!client)
    return failed("activating the audio client", client.error());
  client_ = std::move(*client);
  auto mix = client_->mix_format();
  if (!mix)
    return failed("reading the mix format", mix.error());
  auto format = read_device_format(*mix);
  if (!format)
    return Err{format.error()};
  auto init = client_->initialize({.loopback = true, .buffer = kDeviceBuffer, .format = *mix});
  if (!init)
    return failed("initializing loopback capture", init.error());
  auto service = client_->capture_service();
  if (!service)
    return failed("getting the capture service", service.error());
  capture_ = std::move(*service);
  if (auto start = client_->start(); !start)
    return failed("starting loopback capture", start.error());
  started_ = true;
  format_ = *format;
  state_ = AudioCaptureState::WholeMachine;
  KLOG_INFO(kTarget,
            fmt::format("capturing the machine's sound: {} Hz, {} channels, {}", format_.rate,
                        format_.channels, format_.is_float ? "float" : "16-bit"));
  return Ok{};
}

Result<std::vector<float>, Error> AudioCapture::next_frame() {
  if (state_ == AudioCaptureState::Unopened) {
    if (auto opened = open(); !opened)
      return Err{opened.error()};
    pending_.reserve(kPendingReserve);
  }
  if (silent_frames_owed_ > 0) {
    --silent_frames_owed_;
    return std::vector<float>(kFrameValues, 0.0f);
  }
  platform::Clock& clock = platform::clock();
  const platform::SteadyTime deadline = clock.steady_now() + kSoundWait;
  // Since when no packet came; a long quiet spell counts as silence, in real time.
  platform::SteadyTime quiet_since = clock.steady_now();
  auto owe_silence = [&](platform::SteadyTime now) {
    silent_frames_owed_ = static_cast<int>((now - quiet_since) / kFrameDuration) - 1;
    return std::vector<float>(kFrameValues, 0.0f);
  };
  while (pending_.size() < kFrameValues) {
    auto size = capture_->next_packet_size();
    if (!size)
      return failed("asking for the next packet", size.error());
    if (*size > 0) {
      auto packet = capture_->get_buffer();
      if (!packet)
        return failed("reading captured audio", packet.error());
      if (packet->frames > 0) {
        if (packet->silent) {
          resampler_.append_silence(packet->frames, format_.rate, pending_);
        } else {
          resampler_.append(packet->data, packet->frames, format_, pending_);
        }
      }
      if (auto released = capture_->release_buffer(packet->frames); !released) {
        return failed("releasing the capture buffer", released.error());
      }
      // Sound after a quiet spell: the spell goes out as silence first, and the sound follows.
      const platform::SteadyTime now = clock.steady_now();
      if (now - quiet_since >= kQuietSpell)
        return owe_silence(now);
      quiet_since = now;
      continue;
    }
    const platform::SteadyTime now = clock.steady_now();
    if (now >= deadline)
      return owe_silence(now);
    clock.sleep_for(kPoll);
  }
  std::vector<float> frame(pending_.begin(), pending_.begin() + kFrameValues);
  pending_.erase(pending_.begin(), pending_.begin() + kFrameValues);
  return frame;
}

}  // namespace kestrovan::media
