// One 1920 x 1080 lock-screen picture (8,294,420 bytes with its header) from the helper's side of
// a frame pipe to the agent's read_lock_frames, on the simulated machine with the session locked.
// Aim: under 100 ms a picture.
#include <benchmark/benchmark.h>

#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "lock/lock_protocol.h"
#include "lock/secure_desktop.h"
#include "platform/pipes.h"
#include "platform/services.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::lock {
namespace {

void BM_FullHdPictureThroughTheFramePipe(benchmark::State& s) {
  platform::sim::TestMachine machine;
  machine.lock(/*cover=*/false);
  auto pair = platform::pipes().anonymous_pair();
  if (!pair) {
    s.SkipWithError("no data pipe");
    return;
  }
  LockFrameReader reader{
      {}, std::make_shared<LockLease>(DisplayRequirementGuard(), nullptr, nullptr, 1),
      std::move(pair->read)};
  platform::OwnedHandle writer = std::move(pair->write);
  auto header = lock_frame_header(1920, 1080, 0);
  std::vector<uint8_t> picture(header->begin(), header->end());
  picture.resize(picture.size() + 1920u * 1080 * 4, 0x5a);
  for (auto _ : s) {
    std::thread helper([&] {
      std::span<const uint8_t> rest(picture);
      while (!rest.empty()) {
        auto n = platform::pipes().write_handle(writer.get(), rest);
        if (!n || *n == 0)
          return;
        rest = rest.subspan(*n);
      }
    });
    bool whole = false;
    while (!whole) {
      auto read = read_lock_frames(reader, std::chrono::milliseconds(100));
      if (!read) {
        s.SkipWithError(read.error().joined().c_str());
        break;
      }
      whole = read->kind == LockFrameRead::Kind::Frame;
      if (whole)
        benchmark::DoNotOptimize(read->frame.pixels.data());
    }
    helper.join();
    if (!whole)
      break;
  }
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations()) * static_cast<int64_t>(picture.size()));
}
BENCHMARK(BM_FullHdPictureThroughTheFramePipe)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrovan::lock
