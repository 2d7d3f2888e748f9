#include "media/microphone_playback.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/log.h"
#include "base/utf8.h"
#include "platform/services.h"

namespace kestrovan::media {
namespace {

constexpr char kPlaybackTarget[] = "kestrovan_streamer::platform::windows::audio";
constexpr char kWarnTarget[] = "kestrovan_streamer::platform::windows";
constexpr auto kPlaybackBuffer = std::chrono::milliseconds(100);

Err<Error> playback_failed(std::string_view context, const platform::SysError& e) {
  return Err{platform_error(context, e)};
}

}  // namespace

std::optional<std::string> lower_case_utf8(std::string_view text) {
  if (!is_valid_utf8(text))
    return std::nullopt;
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

AudioPlayback::AudioPlayback(platform::AudioEndpoint device,
                             std::unique_ptr<platform::AudioClient> client,
                             std::unique_ptr<platform::AudioRenderService> render,
                             uint32_t buffer_frames,
                             DeviceFormat format)
    : device_(std::move(device)),
      client_(std::move(client)),
      render_(std::move(render)),
      buffer_frames_(buffer_frames),
      format_(format) {}

AudioPlayback::~AudioPlayback() {
  if (client_)
    (void)client_->stop();  // an error on the way out changes nothing
  render_.reset();
  client_.reset();
}

Result<std::unique_ptr<AudioPlayback>, Error> open_output_device(std::string_view wanted) {
  platform::Audio& audio = platform::audio();
  auto endpoints = audio.render_endpoints();
  if (!endpoints)
    return playback_failed("listing audio outputs", endpoints.error());
  const std::string needle = lower_case_utf8(wanted).value_or(std::string(wanted));
  std::vector<std::string> seen;
  std::optional<platform::AudioEndpoint> chosen;
  for (const platform::AudioEndpoint& ep : *endpoints) {
    seen.push_back(ep.name);
    std::string name = lower_case_utf8(ep.name).value_or(std::string());
    if (name.find(needle) != std::string::npos) {
      chosen = ep;
      break;
    }
  }
  if (!chosen) {
    return Err{
        Error::format("no output device matching {}; there is {}", wanted, fmt::join(seen, ", "))};
  }
  auto client = audio.activate(*chosen);
  if (!client)
    return playback_failed("activating the output device", client.error());
  auto mix = (*client)->mix_format();
  if (!mix)
    return playback_failed("reading the mix format", mix.error());
  auto format = read_device_format(*mix);
  if (!format)
    return Err{format.error()};
  if (auto init = (*client)->initialize({.buffer = kPlaybackBuffer, .format = *mix}); !init) {
    return playback_failed("initializing playback", init.error());
  }
  auto frames = (*client)->buffer_frames();
  if (!frames)
    return playback_failed("asking the buffer size", frames.error());
  auto render = (*client)->render_service();
  if (!render)
    return playback_failed("getting the render service", render.error());
  if (auto start = (*client)->start(); !start)
    return playback_failed("starting playback", start.error());
  KLOG_INFO(kPlaybackTarget, fmt::format("playing the microphone to {}", chosen->name));
  return std::make_unique<AudioPlayback>(std::move(*chosen), std::move(*client), std::move(*render),
                                         *frames, *format);
}

std::unique_ptr<AudioPlayback> open_audio_output(const std::optional<std::string>& wanted) {
  std::string name;
  if (wanted) {
    name = *wanted;
  } else {
    const char* env = std::getenv("KESTROVAN_AUDIO_OUT");
    if (!env || !is_valid_utf8(env))
      return nullptr;
    name = env;
  }
  auto opened = open_output_device(name);
  if (!opened) {
    KLOG_WARN(kWarnTarget,
              fmt::format("no audio output matching {}: {}", name, opened.error().joined()));
    return nullptr;
  }
  return std::move(*opened);
}

Result<void, Error> fill_playback_buffer(AudioPlayback& p, std::span<const float> samples) {
  const uint64_t input_frames = samples.size() / 2;
  const uint32_t rate = p.format_.rate;
  const double wanted_exact =
      std::round(static_cast<double>(input_frames) * rate / static_cast<double>(kAudioRate));
  const auto wanted = static_cast<uint32_t>(
      std::clamp(wanted_exact, 0.0, static_cast<double>(std::numeric_limits<uint32_t>::max())));
  uint32_t free = p.buffer_frames_;
  if (auto padding = p.client_->current_padding(); padding) {
    free = *padding >= p.buffer_frames_ ? 0 : p.buffer_frames_ - *padding;
  }
  const uint32_t n = std::min(free, wanted);
  if (n == 0)
    return Ok{};
  auto buffer = p.render_->get_buffer(n);
  if (!buffer)
    return playback_failed("getting the playback buffer", buffer.error());
  const uint16_t channels = p.format_.channels;
  const size_t width = p.format_.is_float ? 4 : 2;
  const uint64_t last = input_frames >= 1 ? input_frames - 1 : 0;
  std::byte* out = buffer->data();
  auto value = [&](uint64_t index) { return index < samples.size() ? samples[index] : 0.0f; };
  for (uint32_t i = 0; i < n; ++i) {
    // floor(i / r) with r = rate / 48,000, in integers so no rounding moves a boundary.
    const uint64_t k = std::min<uint64_t>(uint64_t{i} * kAudioRate / rate, last);
    const float left = value(2 * k);
    const float right = value(2 * k + 1);
    for (uint16_t c = 0; c < channels; ++c) {
      float v = c == 0 ? left : right;
      if (std::isnan(v))
        v = 0;
      std::byte* at = out + (size_t{i} * channels + c) * width;
      if (at + width > buffer->data() + buffer->size())
        break;
      if (p.format_.is_float) {
        std::memcpy(at, &v, sizeof v);
      } else {
        const float scaled =
            std::clamp(std::clamp(v, -1.0f, 1.0f) * 32'767.0f, -32'768.0f, 32'767.0f);
        const auto pcm = static_cast<int16_t>(scaled);  // truncates toward zero
        std::memcpy(at, &pcm, sizeof pcm);
      }
    }
  }
  if (auto released = p.render_->release_buffer(n); !released) {
    return playback_failed("releasing the playback buffer", released.error());
  }
  return Ok{};
}

}  // namespace kestrovan::media
