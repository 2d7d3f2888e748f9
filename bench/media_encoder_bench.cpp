// Encode time per frame for both software encoders on a moving test picture, with the thread
// counts the capture-encode thread uses (VP9: 1; libaom: from the size and the processors).
// Reports the median and the worst frame as counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "media/aom_encoder.h"
#include "media/av1_choice.h"
#include "media/vp9_encoder.h"

namespace {

using namespace kestrovan::media;

constexpr int kFrames = 60;
constexpr uint64_t kFrameUs = 33'333;

// A scrolling gradient with a moving block: every frame changes.
std::vector<CapturedFrame> pictures(uint32_t w, uint32_t h) {
  std::vector<CapturedFrame> out;
  for (uint32_t t = 0; t < 8; ++t) {
    CapturedFrame f{.pixels = std::vector<uint8_t>(size_t{w} * h * 4), .width = w, .height = h};
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        uint8_t* p = &f.pixels[4 * (size_t{y} * w + x)];
        const bool block = x / 64 == (t * 3) % (w / 64) && y / 64 == t % (h / 64);
        p[0] = static_cast<uint8_t>(x + t * 8);
        p[1] = static_cast<uint8_t>(block ? 255 : y);
        p[2] = static_cast<uint8_t>((x ^ y) & 0xf0);
        p[3] = 255;
      }
    }
    out.push_back(std::move(f));
  }
  return out;
}

template <class Encode>
void run_frames(benchmark::State& state, const std::vector<CapturedFrame>& frames, Encode encode) {
  std::vector<double> ms;
  int i = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const EncoderOutput out = encode(frames[i % frames.size()], i == 0);
    const auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(out.bytes.data());
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    ++i;
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["worst_ms"] = ms.back();
}

void Vp9(benchmark::State& state) {
  const auto w = static_cast<uint32_t>(state.range(0)), h = static_cast<uint32_t>(state.range(1));
  const auto frames = pictures(w, h);
  Vp9Encoder enc = open_vp9_encoder(w, h, {.bitrate = 6'000'000, .threads = 1});
  run_frames(state, frames, [&](const CapturedFrame& f, bool key) {
    return vp9_encode_frame(enc, f, key, kFrameUs);
  });
}

void Av1Libaom(benchmark::State& state) {
  const auto w = static_cast<uint32_t>(state.range(0)), h = static_cast<uint32_t>(state.range(1));
  const auto frames = pictures(w, h);
  const uint32_t threads = aom_thread_count(w, h);
  state.counters["threads"] = threads;
  AomEncoder enc = open_aom_encoder(w, h, 6'000'000, threads);
  run_frames(state, frames, [&](const CapturedFrame& f, bool key) {
    return aom_encode_frame(enc, f, key, kFrameUs);
  });
}

BENCHMARK(Vp9)
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Iterations(kFrames)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Av1Libaom)
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Iterations(kFrames)
    ->Unit(benchmark::kMillisecond);

}  // namespace
