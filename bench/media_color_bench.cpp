// Colour conversion of a 1920x1080 BGRA picture, ours beside libyuv's in the same run. libyuv
// uses fixed-point coefficients, so its bytes differ slightly; ours are exact to the
// single-precision formula.
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <random>
#include <vector>

#include "media/color.h"
#include "media/scale.h"

namespace {

using namespace kestrovan::media;

constexpr uint32_t kW = 1920, kH = 1080;

const std::vector<uint8_t>& picture() {
  static const std::vector<uint8_t> px = [] {
    std::vector<uint8_t> p(size_t{kW} * kH * 4);
    std::mt19937 rng(1);
    for (size_t i = 0; i < p.size(); i += 4) {
      // Smooth areas with some noise, like a desktop.
      const size_t x = (i / 4) % kW, y = (i / 4) / kW;
      p[i] = static_cast<uint8_t>(x / 8 + (rng() & 7));
      p[i + 1] = static_cast<uint8_t>(y / 5);
      p[i + 2] = static_cast<uint8_t>((x + y) / 12);
      p[i + 3] = 255;
    }
    return p;
  }();
  return px;
}

struct Planes {
  explicit Planes(unsigned shift)
      : cw((kW + shift) >> shift),
        ch((kH + shift) >> shift),
        y(size_t{kW} * kH),
        u(cw * ch),
        v(cw * ch) {}
  size_t cw, ch;
  std::vector<uint8_t> y, u, v;
};

void Ours(benchmark::State& state, unsigned shift, ColorPath path) {
  if ((path == ColorPath::Avx2 && !color_avx2_available()) ||
      (path == ColorPath::Avx512 && !color_avx512_available())) {
    state.SkipWithError("not on this processor");
    return;
  }
  Planes p(shift);
  for (auto _ : state) {
    auto r =
        bgra_to_yuv_planar(picture(), kW, kH, {p.y, kW}, {p.u, p.cw}, {p.v, p.cw}, shift, path);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
}

void OursI420(benchmark::State& s) {
  Ours(s, 1, ColorPath::Auto);
}
void OursI420Portable(benchmark::State& s) {
  Ours(s, 1, ColorPath::Portable);
}
void OursI420Avx2(benchmark::State& s) {
  Ours(s, 1, ColorPath::Avx2);
}
void OursI444(benchmark::State& s) {
  Ours(s, 0, ColorPath::Auto);
}
void OursI444Avx2(benchmark::State& s) {
  Ours(s, 0, ColorPath::Avx2);
}
void OursI444Portable(benchmark::State& s) {
  Ours(s, 0, ColorPath::Portable);
}

void LibyuvARGBToI420(benchmark::State& state) {
  Planes p(1);
  for (auto _ : state) {
    libyuv::ARGBToI420(picture().data(), kW * 4, p.y.data(), kW, p.u.data(), static_cast<int>(p.cw),
                       p.v.data(), static_cast<int>(p.cw), kW, kH);
    benchmark::ClobberMemory();
  }
}

void LibyuvARGBToI444(benchmark::State& state) {
  Planes p(0);
  for (auto _ : state) {
    libyuv::ARGBToI444(picture().data(), kW * 4, p.y.data(), kW, p.u.data(), static_cast<int>(p.cw),
                       p.v.data(), static_cast<int>(p.cw), kW, kH);
    benchmark::ClobberMemory();
  }
}

void OursNV12(benchmark::State& state) {
  std::vector<uint8_t> nv12(nv12_size(kW, kH));
  for (auto _ : state) {
    auto r = bgra_to_nv12(picture(), kW, kH, nv12);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
}

void ScaleHalf(benchmark::State& state) {
  CapturedFrame frame{.pixels = picture(), .width = kW, .height = kH};
  for (auto _ : state)
    benchmark::DoNotOptimize(scale_frame_percent(frame, 50));
}

BENCHMARK(OursI420)->Unit(benchmark::kMillisecond);
BENCHMARK(LibyuvARGBToI420)->Unit(benchmark::kMillisecond);
BENCHMARK(OursI420Avx2)->Unit(benchmark::kMillisecond);
BENCHMARK(OursI420Portable)->Unit(benchmark::kMillisecond);
BENCHMARK(OursI444)->Unit(benchmark::kMillisecond);
BENCHMARK(LibyuvARGBToI444)->Unit(benchmark::kMillisecond);
BENCHMARK(OursI444Avx2)->Unit(benchmark::kMillisecond);
BENCHMARK(OursI444Portable)->Unit(benchmark::kMillisecond);
BENCHMARK(OursNV12)->Unit(benchmark::kMillisecond);
BENCHMARK(ScaleHalf)->Unit(benchmark::kMillisecond);

}  // namespace
