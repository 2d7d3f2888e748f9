// The input thread's costs on the simulated machine: a viewer's mouse_move from the channel to
// the return of SendInput, and a press whose walk passes 200 windows before the app's.
#include <benchmark/benchmark.h>

#include "media/testing/input_test_support.h"
#include "media/input_thread.h"

namespace kestrovan::media {
namespace {

namespace vi = protocol::viewer_input;

using Bench = testing_support::InputMachine;

void BM_MouseMoveFromTheChannel(benchmark::State& s) {
  Bench b;
  InputInjector injector(b.app, b.region, nullptr, {}, std::make_shared<std::atomic<bool>>(false));
  auto [sender, receiver] = make_unbounded_channel<InputItem>();
  float x = 0;
  for (auto _ : s) {
    x = x > 0.9f ? 0.1f : x + 0.01f;
    sender.send({0, vi::MouseMove{x, 0.5f}});
    injector.handle(receiver.try_recv()->input);
  }
}
BENCHMARK(BM_MouseMoveFromTheChannel)->Unit(benchmark::kMicrosecond);

void BM_PressWithAWalkOver200Windows(benchmark::State& s) {
  Bench b;
  for (int i = 0; i < 200; ++i)
    b.other({1000, 0, 1100, 100}, true);
  InputInjector injector(b.app, b.region, nullptr, {}, std::make_shared<std::atomic<bool>>(false));
  for (auto _ : s) {
    injector.handle(vi::MouseButton{0.5f, 0.5f, protocol::MouseButton::Left, true});
    injector.handle(vi::MouseButton{0.5f, 0.5f, protocol::MouseButton::Left, false});
  }
}
BENCHMARK(BM_PressWithAWalkOver200Windows)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestrovan::media
