// A full PIN exchange: both sides with their key schedules and the PC's check of cA, the arithmetic
// the PC does once per PIN attempt (the phone's half included). Goal: at most 5 ms.
#include <benchmark/benchmark.h>

#include "base/check.h"
#include "pin/pin_exchange.h"

namespace kestrovan::pin {
namespace {

void BM_FullExchange(benchmark::State& state) {
  auto w = w_from_bytes(std::vector<uint8_t>(32, 0x11));
  CHECK(w.ok());
  const Identities ids = identities_from_bytes(std::vector<uint8_t>(14, 'a'),
                                               std::vector<uint8_t>(39, 'b'));
  const std::vector<uint8_t> aad(118, 0x42);
  for (auto _ : state) {
    const ExchangeA a = exchange_start_a(*w, ids, aad, Scalar::random());
    auto b = exchange_respond_b(*w, ids, aad, a.pa(), Scalar::random());
    CHECK(b.ok());
    auto finished = exchange_finish_a(a, b->pb(), b->cb());
    CHECK(finished.ok());
    auto keys = exchange_finish_b(std::move(*b), finished->ca);
    CHECK(keys.ok());
    benchmark::DoNotOptimize(keys);
  }
}
BENCHMARK(BM_FullExchange)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrovan::pin
