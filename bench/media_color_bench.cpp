// Colour conversion and scaling of a 1920x1080 BGRA picture, ours beside libyuv's in the same run:
// Ours<What> and Libyuv<Call><What> for each What. libyuv uses fixed-point coefficients, so its
// bytes differ slightly; ours are exact to the single-precision formula.
//
// KESTROVAN_BENCH_PATH picks our kernels: "auto" (the default, the widest the processor has),
// "avx512", "avx2" or "portable"; see bench/README.md.
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "media/color.h"
#include "media/scale.h"

namespace {

using namespace kestrovan::media;

constexpr uint32_t kW = 1920, kH = 1080;

// Our kernels for this run, from KESTROVAN_BENCH_PATH; read before the benchmarks start, so the
// kernels used are named in the run's context.
ColorPath path_from_environment() {
  const char* env = std::getenv("KESTROVAN_BENCH_PATH");
  const std::string name = env ? env : "auto";
  ColorPath path = ColorPath::Auto;
  bool available = true;
  if (name == "avx512") {
    path = ColorPath::Avx512, available = color_avx512_available();
  } else if (name == "avx2") {
    path = ColorPath::Avx2, available = color_avx2_available();
  } else if (name == "portable") {
    path = ColorPath::Portable;
  } else if (name != "auto") {
    std::fprintf(stderr, "KESTROVAN_BENCH_PATH is auto, avx512, avx2 or portable, not %s\n",
                 name.c_str());
    std::exit(2);
  }
  if (!available) {
    std::fprintf(stderr, "KESTROVAN_BENCH_PATH=%s: this processor lacks those kernels\n",
                 name.c_str());
    std::exit(2);
  }
  const bool avx512 =
      path == ColorPath::Avx512 || (path == ColorPath::Auto && color_avx512_available());
  const bool avx2 = path == ColorPath::Avx2 || (path == ColorPath::Auto && color_avx2_available());
  benchmark::AddCustomContext("kestrovan_kernels", avx512 ? "avx512" : avx2 ? "avx2" : "portable");
  return path;
}

const ColorPath kPath = path_from_environment();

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

void Planar(benchmark::State& state, unsigned shift) {
  const ColorPath path = kPath;
  Planes p(shift);
  for (auto _ : state) {
    auto r =
        bgra_to_yuv_planar(picture(), kW, kH, {p.y, kW}, {p.u, p.cw}, {p.v, p.cw}, shift, path);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
}

void OursI420(benchmark::State& s) {
  Planar(s, 1);
}
void OursI444(benchmark::State& s) {
  Planar(s, 0);
}

void OursNV12(benchmark::State& state) {
  const ColorPath path = kPath;
  std::vector<uint8_t> nv12(nv12_size(kW, kH));
  for (auto _ : state) {
    auto r = bgra_to_nv12(picture(), kW, kH, nv12, path);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
}

// Our BGRA is libyuv's "ARGB" (B, G, R, A in memory).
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

void LibyuvARGBToNV12(benchmark::State& state) {
  std::vector<uint8_t> nv12(nv12_size(kW, kH));
  uint8_t* y = nv12.data();
  uint8_t* uv = y + size_t{kW} * kH;
  for (auto _ : state) {
    libyuv::ARGBToNV12(picture().data(), kW * 4, y, kW, uv, kW, kW, kH);
    benchmark::ClobberMemory();
  }
}

void OursScale(benchmark::State& state, uint8_t pct) {
  const ColorPath path = kPath;
  const CapturedFrame frame{.pixels = picture(), .width = kW, .height = kH};
  for (auto _ : state) {
    CapturedFrame out = scale_frame_percent(frame, pct, path);
    benchmark::DoNotOptimize(out.pixels.data());
    benchmark::ClobberMemory();
  }
}

void OursScale75(benchmark::State& s) {
  OursScale(s, 75);
}
void OursScale50(benchmark::State& s) {
  OursScale(s, 50);
}

// libyuv scales into a buffer it is given; ours allocates the new picture, as the pipeline needs.
void LibyuvScale(benchmark::State& state, uint8_t pct) {
  const uint32_t w = scaled_dimension(kW, pct), h = scaled_dimension(kH, pct);
  std::vector<uint8_t> out(size_t{w} * h * 4);
  for (auto _ : state) {
    libyuv::ARGBScale(picture().data(), kW * 4, kW, kH, out.data(), static_cast<int>(w * 4),
                      static_cast<int>(w), static_cast<int>(h), libyuv::kFilterBilinear);
    benchmark::ClobberMemory();
  }
}

void LibyuvARGBScaleBilinearScale75(benchmark::State& s) {
  LibyuvScale(s, 75);
}
void LibyuvARGBScaleBilinearScale50(benchmark::State& s) {
  LibyuvScale(s, 50);
}

BENCHMARK(OursI420)->Unit(benchmark::kMillisecond);
BENCHMARK(LibyuvARGBToI420)->Unit(benchmark::kMillisecond);
BENCHMARK(OursI444)->Unit(benchmark::kMillisecond);
BENCHMARK(LibyuvARGBToI444)->Unit(benchmark::kMillisecond);
BENCHMARK(OursNV12)->Unit(benchmark::kMillisecond);
BENCHMARK(LibyuvARGBToNV12)->Unit(benchmark::kMillisecond);
BENCHMARK(OursScale75)->Unit(benchmark::kMillisecond);
BENCHMARK(LibyuvARGBScaleBilinearScale75)->Unit(benchmark::kMillisecond);
BENCHMARK(OursScale50)->Unit(benchmark::kMillisecond);
BENCHMARK(LibyuvARGBScaleBilinearScale50)->Unit(benchmark::kMillisecond);

}  // namespace
