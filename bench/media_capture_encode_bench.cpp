// The whole capture-encode path beside the encoder alone. A 1920x1080 window with the moving
// pattern at 30 frames/s on the simulated desktop goes through the real capture-encode thread
// (duplication, area copy, conversion, encode) to the event hand-off (`Av1/1920/1080`,
// `Vp9/1920/1080`); the same kind of pictures, taken from the desktop first, go through the
// encoder alone, back to back (`Av1EncodeOnly/...`, `Vp9EncodeOnly/...`) and at the stream's
// pace, one encode every 33.3 ms (`Av1EncodePaced/...`, `Vp9EncodePaced/...`), as the thread
// encodes: an encoder that idles between frames pays for it on each. libaom gets the thread count
// the capture-encode thread gives it (from the picture size and the processors this process may
// use), VP9 one thread.
//
// A frame's whole path runs from the moment the thread last woke before it (from the pacing
// sleep or the wait for a new picture), or from the hand-off of the frame before when it never
// slept, to the moment the frame is handed to the session; `capture_ms` is the median time from
// that wake to the encode's start (the picture taken). Counters: `median_ms`, `worst_ms`, and
// `cpu_ms`, the median processor time per frame of the thread that encodes (the capture-encode
// thread from one hand-off to the next; the caller around each encode): on a machine shared with
// other work it moves far less than the wall-clock figures. With more than one libaom thread it
// leaves out the encoder's own workers.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "media/av1_choice.h"
#include "media/capture_encode.h"
#include "media/capture_source.h"
#include "media/input_desktop.h"
#include "media/vp9_encoder.h"
#include "platform/services.h"
#include "platform/sim/testing/testing.h"

namespace {

using namespace kestrovan;
using namespace kestrovan::media;
using namespace std::chrono_literals;

constexpr uint32_t kBitrate = 6'000'000;
constexpr uint64_t kFrameUs = 33'333;
constexpr int kWarmUpFrames = 5;

// The platform clock with a record of when the "capture-encode" thread woke from its sleeps.
class WakeClock final : public platform::Clock {
 public:
  explicit WakeClock(std::unique_ptr<platform::Clock> inner) : inner_(std::move(inner)) {}
  platform::SteadyTime steady_now() const override { return inner_->steady_now(); }
  platform::SystemTime system_now() const override { return inner_->system_now(); }
  bool sleep_until(platform::SteadyTime t, std::stop_token stop) override {
    const bool reached = inner_->sleep_until(t, std::move(stop));
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    if (std::strcmp(name, "capture-encode") == 0) {
      std::lock_guard lock(mutex_);
      wakes_.push_back(inner_->steady_now());
      if (!cpu_clock_) {
        clockid_t id{};
        if (pthread_getcpuclockid(pthread_self(), &id) == 0)
          cpu_clock_ = id;
      }
    }
    return reached;
  }
  // The processor time the capture-encode thread used so far, once it has slept once.
  std::optional<double> encoder_thread_cpu_ms() {
    std::lock_guard lock(mutex_);
    if (!cpu_clock_)
      return std::nullopt;
    timespec ts{};
    if (clock_gettime(*cpu_clock_, &ts) != 0)
      return std::nullopt;
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
  }
  // The last wake at or before `t`.
  std::optional<platform::SteadyTime> last_wake_before(platform::SteadyTime t) {
    std::lock_guard lock(mutex_);
    std::optional<platform::SteadyTime> last;
    for (const auto w : wakes_) {
      if (w <= t)
        last = w;
    }
    return last;
  }

 private:
  std::unique_ptr<platform::Clock> inner_;
  std::mutex mutex_;
  std::vector<platform::SteadyTime> wakes_;  // guarded by mutex_
  std::optional<clockid_t> cpu_clock_;       // guarded by mutex_
};

// A machine with one 2560x1440 monitor and a 1920x1080 pattern window at 30 frames/s.
struct Desktop {
  Desktop(uint32_t w, uint32_t h) {
    auto inner = std::move(machine.services().clock);
    auto wake = std::make_unique<WakeClock>(std::move(inner));
    clock = wake.get();
    machine.services().clock = std::move(wake);
    reset_input_desktop_state_for_testing();
    machine.set_monitors({{.rect = {0, 0, 2560, 1440}}});
    window = machine.open_window(
        {.frame = {100, 100, 100 + static_cast<int32_t>(w), 100 + static_cast<int32_t>(h)},
         .content = {{"kind", "pattern"}, {"fps", 30}}});
  }
  // The captures' watch threads let go of the machine's services soon after their stop.
  ~Desktop() {
    std::this_thread::sleep_for(200ms);
    reset_input_desktop_state_for_testing();
  }

  platform::sim::TestMachine machine;
  WakeClock* clock = nullptr;
  platform::WindowId window = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void report(benchmark::State& state, std::vector<double> ms, std::vector<double> cpu_ms) {
  if (ms.empty())
    return;
  state.counters["median_ms"] = median(ms);
  state.counters["worst_ms"] = *std::max_element(ms.begin(), ms.end());
  if (!cpu_ms.empty())
    state.counters["cpu_ms"] = median(std::move(cpu_ms));
}

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

void whole_path(benchmark::State& state, VideoCodec codec) {
  const auto w = static_cast<uint32_t>(state.range(0)), h = static_cast<uint32_t>(state.range(1));
  Desktop desktop(w, h);
  auto channel = EventChannel::make();
  EventReceiver receiver = std::move(channel.receiver);
  CaptureEncodeHandle handle = spawn_capture_encode_thread(
      desktop.window, CaptureRegion(), codec, 30.0f, kBitrate, std::move(channel.sender), {});
  handle.control().bitrate = kBitrate;
  handle.control().keyframe_wanted = true;

  std::optional<platform::SteadyTime> previous_handoff;
  auto next_frame = [&](platform::SteadyTime& handed_at) -> std::optional<EncodedFrame> {
    for (;;) {
      auto event =
          receiver.recv_for(30s);  // the simulated capture starts slowly on a loaded machine
      handed_at = desktop.clock->steady_now();
      if (!event)
        return std::nullopt;
      if (auto* f = std::get_if<PipelineEvent::Frame>(&event->value))
        return f->frame;
      if (auto* failed = std::get_if<PipelineEvent::Failed>(&event->value)) {
        state.SkipWithError(failed->text.c_str());
        return std::nullopt;
      }
    }
  };
  for (int i = 0; i < kWarmUpFrames; ++i) {
    platform::SteadyTime at;
    if (!next_frame(at)) {
      state.SkipWithError("no frames");
      return;
    }
    previous_handoff = at;
  }
  std::vector<double> ms, cpu_ms, capture_ms;
  std::optional<double> cpu_before = desktop.clock->encoder_thread_cpu_ms();
  for (auto _ : state) {
    platform::SteadyTime handed_at;
    const auto frame = next_frame(handed_at);
    if (!frame)
      break;
    const std::optional<double> cpu_now = desktop.clock->encoder_thread_cpu_ms();
    if (cpu_before && cpu_now)
      cpu_ms.push_back(*cpu_now - *cpu_before);
    cpu_before = cpu_now;
    platform::SteadyTime from = *previous_handoff;
    if (auto wake = desktop.clock->last_wake_before(frame->encoded_at))
      from = std::max(from, *wake);
    ms.push_back(std::chrono::duration<double, std::milli>(handed_at - from).count());
    capture_ms.push_back(
        std::chrono::duration<double, std::milli>(frame->encoded_at - from).count());
    previous_handoff = handed_at;
  }
  handle.stop_and_join();
  if (!capture_ms.empty())
    state.counters["capture_ms"] = median(capture_ms);
  report(state, std::move(ms), std::move(cpu_ms));
}

// Pictures of the window as the capture gives them, one per content frame.
std::vector<CapturedFrame> desktop_pictures(Desktop& desktop, size_t count) {
  std::vector<CapturedFrame> out;
  auto capture = open_app_capture(desktop.window, CaptureRegion());
  if (!capture)
    return out;
  for (int i = 0; out.size() < count && i < 1000; ++i) {
    auto outcome = next_capture_picture(*capture, 100ms);
    if (outcome && outcome->kind == CaptureOutcome::Kind::Picture)
      out.push_back(std::move(outcome->picture));
  }
  return out;
}

template <class Encode>
void encode_only(benchmark::State& state, Encode open_and_encode, bool paced) {
  const auto w = static_cast<uint32_t>(state.range(0)), h = static_cast<uint32_t>(state.range(1));
  std::vector<CapturedFrame> pictures;
  {
    Desktop desktop(w, h);
    pictures = desktop_pictures(desktop, 30);
  }
  if (pictures.empty()) {
    state.SkipWithError("no pictures");
    return;
  }
  auto encode = open_and_encode(pictures.front());
  for (int i = 0; i < kWarmUpFrames; ++i)
    encode(pictures[i % pictures.size()], i == 0);
  std::vector<double> ms, cpu_ms;
  size_t i = kWarmUpFrames;
  auto next = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (paced) {
      next += std::chrono::microseconds(kFrameUs);
      std::this_thread::sleep_until(next);
    }
    const double cpu_start = thread_cpu_ms();
    const auto start = std::chrono::steady_clock::now();
    const EncoderOutput out = encode(pictures[i++ % pictures.size()], false);
    const auto end = std::chrono::steady_clock::now();
    cpu_ms.push_back(thread_cpu_ms() - cpu_start);
    benchmark::DoNotOptimize(out.bytes.data());
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  report(state, std::move(ms), std::move(cpu_ms));
}

void Av1(benchmark::State& state) {
  state.counters["threads"] = aom_thread_count(static_cast<uint32_t>(state.range(0)),
                                               static_cast<uint32_t>(state.range(1)));
  whole_path(state, VideoCodec::Av1{});
}

void Vp9(benchmark::State& state) {
  whole_path(state, VideoCodec::Vp9{});
}

auto open_av1_for_bench(const CapturedFrame& first) {
  bool hardware = false;
  auto encoder = std::make_shared<Av1Encoder>(open_av1_encoder(first, kBitrate, hardware));
  return [encoder](const CapturedFrame& f, bool key) {
    return aom_encode_frame(*encoder->libaom(), f, key, kFrameUs);
  };
}

auto open_vp9_for_bench(const CapturedFrame& first) {
  auto encoder = std::make_shared<Vp9Encoder>(
      open_vp9_encoder(first.width, first.height, {.bitrate = kBitrate, .threads = 1}));
  return [encoder](const CapturedFrame& f, bool key) {
    return vp9_encode_frame(*encoder, f, key, kFrameUs);
  };
}

void Av1EncodeOnly(benchmark::State& state) {
  state.counters["threads"] = aom_thread_count(static_cast<uint32_t>(state.range(0)),
                                               static_cast<uint32_t>(state.range(1)));
  encode_only(state, open_av1_for_bench, false);
}

// The encoder alone at the stream's pace (one encode every 33.3 ms, as the thread encodes): what
// an encoder whose workers go idle between frames costs, beside the back-to-back figure.
void Av1EncodePaced(benchmark::State& state) {
  state.counters["threads"] = aom_thread_count(static_cast<uint32_t>(state.range(0)),
                                               static_cast<uint32_t>(state.range(1)));
  encode_only(state, open_av1_for_bench, true);
}

void Vp9EncodeOnly(benchmark::State& state) {
  encode_only(state, open_vp9_for_bench, false);
}

void Vp9EncodePaced(benchmark::State& state) {
  encode_only(state, open_vp9_for_bench, true);
}

constexpr int kFrames = 90;

BENCHMARK(Av1)
    ->Args({1920, 1080})
    ->Iterations(kFrames)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(Av1EncodeOnly)
    ->Args({1920, 1080})
    ->Iterations(kFrames)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(Av1EncodePaced)
    ->Args({1920, 1080})
    ->Iterations(kFrames)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(Vp9)
    ->Args({1920, 1080})
    ->Iterations(kFrames)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(Vp9EncodeOnly)
    ->Args({1920, 1080})
    ->Iterations(kFrames)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(Vp9EncodePaced)
    ->Args({1920, 1080})
    ->Iterations(kFrames)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
