// The version marker search over a large installer: 100 MB of program-like bytes (with many decoy
// "K" bytes and bare tags) and the real marker near the end.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "protocol/program_markers.h"

namespace kestrovan::protocol {
namespace {

std::vector<uint8_t> installer_bytes() {
  std::vector<uint8_t> file(100u << 20);
  std::mt19937 rng(7);
  for (auto& b : file) b = static_cast<uint8_t>(rng());
  // Bare tags followed at once by a NUL, as the program's own data holds them.
  for (size_t at = 4096; at + 64 < file.size(); at += 1 << 20) {
    std::memcpy(&file[at], "KESTROVAN-VERSION=\0", 19);
  }
  std::memcpy(&file[file.size() - 4096], "KESTROVAN-VERSION=0.5.11\0", 25);
  return file;
}

void BM_FindVersionMarker100MB(benchmark::State& state) {
  static const std::vector<uint8_t> file = installer_bytes();
  for (auto _ : state) {
    auto version = find_version_marker(file);
    benchmark::DoNotOptimize(version);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}
BENCHMARK(BM_FindVersionMarker100MB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrovan::protocol
