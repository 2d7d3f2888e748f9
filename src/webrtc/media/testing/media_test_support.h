// Helpers of the media objects' tests: running one coroutine to its end on a test's own task
// runtime, the commands a driver would receive, and a shared state over a fresh core.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "webrtc/core/testing/core_test_harness.h"
#include "webrtc/media/peer_connection_shared.h"
#include "runtime/task_runtime.h"
#include "runtime/testing/test_support.h"

namespace kestrovan::webrtc::testing {

// The runtime's test helpers (start, eventually, LogCapture) are this namespace's too.
using namespace kestrovan::runtime::testing;

using namespace kestrovan::runtime;

// The result of `future`, run on a runtime of its own on this thread.
template <class T>
T await(AsyncRuntime& rt, Future<T> future) {
  std::optional<T> out;
  rt.runtime_block_on([](Future<T> f, std::optional<T>& out) -> Task {
    out.emplace(co_await std::move(f));
  }(std::move(future), out));
  EXPECT_TRUE(out.has_value());
  return std::move(*out);
}

inline void await(AsyncRuntime& rt, Future<void> future) {
  rt.runtime_block_on(std::move(future));
}

// Every command queued on `rx` so far, without waiting.
inline std::vector<PeerConnectionDriverCommand> drain(
    const ChannelReceiver<PeerConnectionDriverCommand>& rx) {
  std::vector<PeerConnectionDriverCommand> out;
  for (;;) {
    auto r = rx.try_recv();
    auto* c = std::get_if<PeerConnectionDriverCommand>(&r);
    if (!c)
      return out;
    out.push_back(std::move(*c));
  }
}

inline rtc::RtpPacket rtp(uint32_t ssrc, uint16_t seq, std::vector<uint8_t> payload = {1, 2, 3}) {
  rtc::RtpPacket p;
  p.header.ssrc = ssrc;
  p.header.sequence_number = seq;
  p.header.payload_type = 96;
  p.header.timestamp = 90'000u + seq;
  p.header.marker = seq % 2 == 0;
  for (uint8_t b : payload)
    p.payload.push_back(std::byte{b});
  return p;
}

inline rtc::RtcpBatch pli(uint32_t media_ssrc) {
  return {rtc::PictureLossIndication{1, media_ssrc}};
}

// A connection's shared state over a core made now, as the builder would make it, with the
// receiving end of its command channel standing in for the driver.
struct SharedFixture {
  explicit SharedFixture(
      std::unique_ptr<PeerConnectionCore> core = make_core(SteadyTime{} + std::chrono::hours(1)),
      uint64_t notify_limit = 0)
      : runtime(std::make_shared<TaskRuntime>()) {
    auto [s, rx] = peer_connection_shared_new(runtime, nullptr, std::move(core), notify_limit);
    shared = std::move(s);
    commands.emplace(std::move(rx));
  }

  std::shared_ptr<TaskRuntime> runtime;
  std::shared_ptr<PeerConnectionShared> shared;
  std::optional<ChannelReceiver<PeerConnectionDriverCommand>> commands;

  // f(core) under the core lock.
  template <class F>
  auto on_core(F f) {
    return await(*runtime, with_core(shared, std::move(f)));
  }
};

}  // namespace kestrovan::webrtc::testing
