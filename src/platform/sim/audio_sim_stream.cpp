#include "platform/sim/audio_sim_stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/services.h"

namespace kestrovan::platform::sim {
namespace {

// Loopback packets cover 10 ms, as the Windows audio engine's period does.
constexpr int64_t kPacketNs = 10'000'000;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             platform::clock().steady_now().time_since_epoch())
      .count();
}

Err<SysError> hr(int32_t code, std::string text) {
  return sys_error(code, fmt::format("{} (0x{:08X})", text, static_cast<uint32_t>(code)));
}

Err<SysError> invalidated_error() {
  return hr(audio_hr::kDeviceInvalidated, "the audio device was removed or reconfigured");
}

void put_le(std::byte* out, int64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i)
    out[i] = static_cast<std::byte>((v >> (8 * i)) & 0xFF);
}

bool same_layout(const WaveFormat& a, const WaveFormat& b) {
  return a.channels == b.channels && a.rate == b.rate && a.bits == b.bits &&
         is_float_format(a) == is_float_format(b);
}

class SimCaptureService final : public AudioCaptureService {
 public:
  explicit SimCaptureService(std::shared_ptr<SimStreamState> s) : s_(std::move(s)) {}

  Outcome<uint32_t> next_packet_size() override {
    if (auto ok = s_->check(); !ok)
      return Err{ok.error()};
    s_->refresh_capture();
    return s_->queue.empty() ? 0u : s_->queue.front().frames;
  }

  Outcome<CapturedPacket> get_buffer() override {
    if (auto ok = s_->check(); !ok)
      return Err{ok.error()};
    if (s_->packet_out)
      return hr(audio_hr::kOutOfOrder, "the previous buffer was not released");
    s_->refresh_capture();
    if (s_->queue.empty())
      return CapturedPacket{};
    s_->packet_out = true;
    const auto& p = s_->queue.front();
    return CapturedPacket{.data = p.bytes, .frames = p.frames, .silent = p.silent};
  }

  Outcome<void> release_buffer(uint32_t frames) override {
    if (auto ok = s_->check(); !ok)
      return ok;
    if (!s_->packet_out) {
      if (frames == 0)
        return Ok{};
      return hr(audio_hr::kOutOfOrder, "no buffer to release");
    }
    if (frames != 0 && frames != s_->queue.front().frames) {
      return hr(audio_hr::kInvalidSize, "a capture buffer is released whole or not at all");
    }
    s_->packet_out = false;
    if (frames != 0)
      s_->queue.pop_front();
    return Ok{};
  }

 private:
  std::shared_ptr<SimStreamState> s_;
};

class SimRenderService final : public AudioRenderService {
 public:
  explicit SimRenderService(std::shared_ptr<SimStreamState> s) : s_(std::move(s)) {}

  Outcome<std::span<std::byte>> get_buffer(uint32_t frames) override {
    if (auto ok = s_->check(); !ok)
      return Err{ok.error()};
    if (s_->render_out)
      return hr(audio_hr::kOutOfOrder, "the previous buffer was not released");
    s_->advance_render();
    if (frames > s_->buffer_frames - s_->padding()) {
      return hr(audio_hr::kBufferTooLarge, "more frames asked for than the buffer has free");
    }
    s_->render_buffer.assign(size_t{frames} * s_->format.block_align(), std::byte{0});
    s_->render_requested = frames;
    s_->render_out = true;
    return std::span<std::byte>(s_->render_buffer);
  }

  Outcome<void> release_buffer(uint32_t frames) override {
    if (auto ok = s_->check(); !ok)
      return ok;
    if (!s_->render_out)
      return hr(audio_hr::kOutOfOrder, "no buffer to release");
    if (frames > s_->render_requested) {
      return hr(audio_hr::kInvalidSize, "more frames released than were asked for");
    }
    s_->render_out = false;
    if (frames == 0)
      return Ok{};
    if (!s_->played) {
      const std::string& id = *s_->endpoint_id;
      const WaveFormat& f = s_->format;
      nlohmann::json meta = {{"format",
                              {{"tag", f.tag},
                               {"float", is_float_format(f)},
                               {"channels", f.channels},
                               {"rate", f.rate},
                               {"bits", f.bits}}}};
      write_audio_file_whole(s_->files.played_path(id, ".json"), meta.dump());
      s_->played = std::fopen(s_->files.played_path(id, ".raw").c_str(), "ab");
    }
    if (s_->played) {
      std::fwrite(s_->render_buffer.data(), 1, size_t{frames} * s_->format.block_align(),
                  s_->played);
      std::fflush(s_->played);
    }
    s_->written += frames;
    return Ok{};
  }

 private:
  std::shared_ptr<SimStreamState> s_;
};

class SimClient final : public AudioClient {
 public:
  explicit SimClient(std::shared_ptr<SimStreamState> s) : s_(std::move(s)) {}

  Outcome<WaveFormat> mix_format() override {
    if (auto ok = s_->check(); !ok)
      return Err{ok.error()};
    if (!s_->endpoint_id)
      return hr(audio_hr::kNotImplemented, "a process loopback has no mix format");
    const SimEndpoints eps = s_->files.endpoints();
    const SimEndpoint* ep = eps.find(*s_->endpoint_id);
    if (!ep)
      return invalidated_error();
    return ep->format;
  }

  Outcome<void> initialize(const AudioClientInit& init) override {
    if (auto ok = s_->check(); !ok)
      return ok;
    if (s_->initialized)
      return hr(audio_hr::kAlreadyInitialized, "the client is initialised");
    if (auto f = s_->files.take_fault("audio.initialize", match()); f && f->error) {
      return hr(*f->error, "simulated initialisation failure");
    }
    const WaveFormat& f = init.format;
    if (f.channels == 0 || f.rate == 0 || (f.bits != 16 && f.bits != 24 && f.bits != 32) ||
        (is_float_format(f) && f.bits != 32)) {
      return hr(audio_hr::kUnsupportedFormat, "the stream format is not supported");
    }
    if (s_->process_target && !init.loopback) {
      return hr(audio_hr::kInvalidArg, "a process loopback client captures only");
    }
    if (s_->endpoint_id && !init.autoconvert_pcm) {
      auto mix = mix_format();
      if (!mix)
        return Err{mix.error()};
      if (!same_layout(*mix, f)) {
        return hr(audio_hr::kUnsupportedFormat, "the format differs from the mix format");
      }
    }
    s_->format = f;
    s_->capture = init.loopback;
    auto frames = static_cast<uint64_t>(init.buffer.count()) * f.rate / 1'000'000'000;
    s_->buffer_frames = static_cast<uint32_t>(std::max<uint64_t>(frames, f.rate / 100));
    if (s_->capture) {
      LoopbackTarget target;
      if (s_->process_target) {
        target = *s_->process_target;
      } else {
        // Only the default endpoint plays the machine's sounds in this simulation.
        auto eps = s_->files.endpoints();
        if (eps.default_id != *s_->endpoint_id) {
          target = {.whole_machine = false, .pid = 0, .include_tree = true};
        }
      }
      s_->mixer = std::make_unique<SoundMixer>(s_->files, target);
    }
    s_->initialized = true;
    return Ok{};
  }

  Outcome<void> set_event_handle(AudioEvent& event) override {
    if (auto ok = s_->check(); !ok)
      return ok;
    if (!s_->initialized)
      return hr(audio_hr::kNotInitialized, "the client is not initialised");
    s_->event = &event;
    return Ok{};
  }

  Outcome<uint32_t> buffer_frames() override {
    if (auto ok = s_->check(); !ok)
      return Err{ok.error()};
    if (!s_->initialized)
      return hr(audio_hr::kNotInitialized, "the client is not initialised");
    return s_->buffer_frames;
  }

  Outcome<uint32_t> current_padding() override {
    if (auto ok = s_->check(); !ok)
      return Err{ok.error()};
    if (!s_->initialized)
      return hr(audio_hr::kNotInitialized, "the client is not initialised");
    if (auto f = s_->files.take_fault("audio.padding", match()); f && f->error) {
      return hr(*f->error, "simulated padding failure");
    }
    if (s_->capture) {
      s_->refresh_capture();
      uint32_t queued = 0;
      for (const auto& p : s_->queue)
        queued += p.frames;
      return queued;
    }
    s_->advance_render();
    return s_->padding();
  }

  Outcome<std::unique_ptr<AudioCaptureService>> capture_service() override {
    if (auto ok = s_->check(); !ok)
      return Err{ok.error()};
    if (!s_->initialized)
      return hr(audio_hr::kNotInitialized, "the client is not initialised");
    if (!s_->capture)
      return hr(audio_hr::kWrongEndpointType, "a render stream does not capture");
    return std::unique_ptr<AudioCaptureService>(std::make_unique<SimCaptureService>(s_));
  }

  Outcome<std::unique_ptr<AudioRenderService>> render_service() override {
    if (auto ok = s_->check(); !ok)
      return Err{ok.error()};
    if (!s_->initialized)
      return hr(audio_hr::kNotInitialized, "the client is not initialised");
    if (s_->capture)
      return hr(audio_hr::kWrongEndpointType, "a capture stream does not render");
    return std::unique_ptr<AudioRenderService>(std::make_unique<SimRenderService>(s_));
  }

  Outcome<void> start() override {
    if (auto ok = s_->check(); !ok)
      return ok;
    if (!s_->initialized)
      return hr(audio_hr::kNotInitialized, "the client is not initialised");
    if (s_->started)
      return hr(audio_hr::kNotStopped, "the stream is running");
    if (auto f = s_->files.take_fault("audio.start", match()); f && f->error) {
      return hr(*f->error, "simulated start failure");
    }
    int64_t now = now_ns();
    if (s_->capture) {
      s_->start_ns = now;
      s_->next_packet = 0;
    } else {
      s_->last_ns = now;
    }
    s_->started = true;
    return Ok{};
  }

  Outcome<void> stop() override {
    if (auto ok = s_->check(); !ok)
      return ok;
    if (!s_->initialized)
      return hr(audio_hr::kNotInitialized, "the client is not initialised");
    if (!s_->capture)
      s_->advance_render();
    s_->started = false;
    return Ok{};
  }

 private:
  std::vector<std::pair<std::string, std::string>> match() const {
    if (s_->endpoint_id)
      return {{"endpoint", *s_->endpoint_id}};
    return {{"pid", std::to_string(s_->process_target->pid)}};
  }

  std::shared_ptr<SimStreamState> s_;
};

}  // namespace

bool is_float_format(const WaveFormat& f) {
  return f.tag == kWaveFormatIeeeFloat ||
         (f.tag == kWaveFormatExtensible && f.sub_format == WaveSubFormat::IeeeFloat);
}

std::vector<std::byte> encode_samples(const std::vector<float>& values, const WaveFormat& f) {
  const int bytes = f.bits / 8;
  std::vector<std::byte> out(values.size() * static_cast<size_t>(bytes));
  for (size_t i = 0; i < values.size(); ++i) {
    std::byte* at = out.data() + i * static_cast<size_t>(bytes);
    if (is_float_format(f)) {
      std::memcpy(at, &values[i], sizeof(float));
      continue;
    }
    double v = std::clamp(static_cast<double>(values[i]), -1.0, 1.0);
    double full = std::ldexp(1.0, f.bits - 1);  // 2^(bits-1)
    put_le(at, static_cast<int64_t>(std::clamp(std::round(v * full), -full, full - 1)), bytes);
  }
  return out;
}

SimStreamState::~SimStreamState() {
  if (played)
    std::fclose(played);
}

Outcome<void> SimStreamState::check() {
  if (invalidated)
    return invalidated_error();
  std::vector<std::pair<std::string, std::string>> match;
  if (endpoint_id) {
    SimEndpoints eps = files.endpoints();
    const SimEndpoint* ep = eps.find(*endpoint_id);
    if (!ep || !ep->active || ep->generation != generation)
      invalidated = true;
    match = {{"endpoint", *endpoint_id}};
  } else {
    match = {{"pid", std::to_string(process_target->pid)}};
  }
  if (!invalidated && files.take_fault("audio.invalidate", match))
    invalidated = true;
  if (invalidated)
    return invalidated_error();
  return Ok{};
}

void SimStreamState::refresh_capture() {
  if (!started || packet_out)
    return;
  const uint32_t frames = std::max<uint32_t>(1, format.rate / 100);
  const size_t capacity = std::max<size_t>(1, buffer_frames / frames);
  const int64_t now = now_ns();
  const auto due = static_cast<uint64_t>(std::max<int64_t>(0, (now - start_ns) / kPacketNs));
  // After a long pause only the last buffer's worth can still be waiting.
  if (due > next_packet + capacity)
    next_packet = due - capacity;
  bool added = false;
  for (; next_packet < due; ++next_packet) {
    int64_t at = start_ns + static_cast<int64_t>(next_packet) * kPacketNs;
    MixedPacket mixed = mixer->mix(at, frames, format.rate, format.channels);
    if (mixed.kind == MixedKind::Nothing)
      continue;
    Packet p{.frames = frames, .silent = mixed.kind == MixedKind::Silent, .bytes = {}};
    p.bytes = mixed.kind == MixedKind::Silent
                  ? std::vector<std::byte>(size_t{frames} * format.block_align())
                  : encode_samples(mixed.values, format);
    queue.push_back(std::move(p));
    if (queue.size() > capacity)
      queue.pop_front();
    added = true;
  }
  if (added && event)
    signal_sim_event(*event);
}

void SimStreamState::advance_render() {
  if (!started)
    return;
  int64_t now = now_ns();
  consumed = std::min(static_cast<double>(written),
                      consumed + static_cast<double>(now - last_ns) * format.rate / 1e9);
  last_ns = now;
}

uint32_t SimStreamState::padding() const {
  return static_cast<uint32_t>(written - static_cast<uint64_t>(std::floor(consumed)));
}

std::unique_ptr<AudioClient> make_sim_client(std::shared_ptr<SimStreamState> state) {
  return std::make_unique<SimClient>(std::move(state));
}

}  // namespace kestrovan::platform::sim
