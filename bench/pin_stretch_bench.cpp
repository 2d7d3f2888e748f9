// One PIN stretching (Argon2id, 19456 KiB, 2 passes, 1 lane): what the phone pays per typed PIN
// and the PC per PIN set. Goal: at most 100 ms, about 19 MiB.
#include <benchmark/benchmark.h>

#include "pin/pin_crypto.h"
#include "pin/pin_rules.h"

namespace kestrovan::pin {
namespace {

void BM_StretchPin(benchmark::State& state) {
  const std::vector<uint8_t> salt(16, 0x5a);
  for (auto _ : state) {
    auto w = stretch_pin(bytes_of("482913"), salt);
    benchmark::DoNotOptimize(w);
  }
}
BENCHMARK(BM_StretchPin)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kestrovan::pin
