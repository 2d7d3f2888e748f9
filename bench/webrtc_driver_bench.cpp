// Two of our peer connections on 127.0.0.1, connected through their drivers: RTP packets of 1,200
// payload bytes written on a local video track of one arrive at the remote track of the other,
// through the interceptor chain, SRTP and the sockets of both drivers. Reports datagrams/s.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "webrtc/core/testing/core_test_harness.h"
#include "webrtc/interceptor/default_interceptors.h"
#include "webrtc/media/local_track.h"
#include "webrtc/media/media_events.h"
#include "webrtc/testing/peer_connection_test_support.h"

namespace kestrovan::webrtc {
namespace {

using namespace std::chrono_literals;
using namespace testing;

constexpr size_t kPayloadBytes = 1'200;
constexpr uint32_t kSsrc = 1111;
constexpr int kBurst = 64;
// Bursts written ahead of what has arrived: the path stays full without the reader's queue
// overflowing.
constexpr uint64_t kAhead = 4;

PeerConnectionBuilder bench_builder(std::shared_ptr<RecordingHandler> handler) {
  MediaSetup media = session_media();
  InterceptorRegistry registry;
  register_default_interceptors(
      registry, media,
      {.ntp = NtpMapping{std::chrono::steady_clock::now(), std::chrono::system_clock::now()}});
  auto b = peer_connection_builder_with_media(loopback_builder(std::move(handler)), std::move(media));
  return peer_connection_builder_with_interceptors(std::move(b), registry.build());
}

class Link {
 public:
  bool up() {
    a_ = run(scheduler_, [&] { return peer_connection_builder_build(bench_builder(ha_)); }).value();
    b_ = run(scheduler_, [&] { return peer_connection_builder_build(bench_builder(hb_)); }).value();
    track_ = new_local_rtp_track(track(rtc::MediaKind::Video, "app-video", kSsrc));
    if (!run(scheduler_, [&] { return a_->add_track(track_); }).ok())
      return false;
    if (!connect_pair(scheduler_, *a_, *ha_, *b_, *hb_))
      return false;
    // The far track appears with its first packet.
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!hb_->first_track()) {
      if (std::chrono::steady_clock::now() > give_up)
        return false;
      (void)run(scheduler_, [&] { return track_->write_rtp(packet()); });
      std::this_thread::sleep_for(10ms);
    }
    remote_ = hb_->first_track();
    // The far track is read by a task of the connections' own runtime, as a session reads it:
    // no thread hand-off per packet.
    reader_ = start(scheduler_, [](Link& self) -> Task {
      for (;;) {
        auto next = self.remote_->read();
        auto e = co_await std::move(next);
        if (!e)
          co_return;
        if (std::holds_alternative<track_event::OnRtpPacket>(*e) &&
            self.received.fetch_add(1) + 1 >= self.wanted_.load()) {
          std::lock_guard lock(self.mutex_);
          self.arrived_.notify_one();
        }
      }
    }(*this));
    return true;
  }

  // Writes one burst in one task; false when a write failed.
  bool write_burst() {
    return run(scheduler_, [&]() -> Future<bool> {
      for (int i = 0; i < kBurst; ++i)
        if (!(co_await track_->write_rtp(packet())).ok())
          co_return false;
      co_return true;
    });
  }

  void down() {
    if (a_)
      (void)run(scheduler_, [&] { return a_->close(); });
    if (b_)
      (void)run(scheduler_, [&] { return b_->close(); });
    if (reader_.valid())
      reader_.wait();
    ha_->forget();
    hb_->forget();
    remote_.reset();
  }

  // Sleeps until `count` packets have arrived or until `give_up`: the waiting thread takes no
  // processor from the two connections' threads.
  void wait_for(uint64_t count, std::chrono::steady_clock::time_point give_up) {
    wanted_.store(count);
    std::unique_lock lock(mutex_);
    arrived_.wait_until(lock, give_up, [&] { return received.load() >= count; });
  }

  std::atomic<uint64_t> received{0};
  uint64_t sent = 0;

 private:
  std::atomic<uint64_t> wanted_{0};
  std::mutex mutex_;
  std::condition_variable arrived_;
  rtc::RtpPacket packet() {
    rtc::RtpPacket p;
    p.header.ssrc = kSsrc;
    p.header.payload_type = vp9_codec().payload_type;
    p.header.sequence_number = static_cast<uint16_t>(seq_);
    p.header.timestamp = static_cast<uint32_t>(seq_ / 8 * 3'000);
    p.header.marker = seq_ % 8 == 7;
    ++seq_;
    ++sent;
    p.payload.assign(kPayloadBytes, std::byte{0x5a});
    return p;
  }

  TaskScheduler scheduler_{2};
  std::shared_ptr<RecordingHandler> ha_ = std::make_shared<RecordingHandler>();
  std::shared_ptr<RecordingHandler> hb_ = std::make_shared<RecordingHandler>(ha_->news);
  std::shared_ptr<PeerConnection> a_;
  std::shared_ptr<PeerConnection> b_;
  std::shared_ptr<LocalRtpTrack> track_;
  std::shared_ptr<RemoteTrack> remote_;
  std::future<void> reader_;
  uint64_t seq_ = 0;
};

// One iteration: a burst written, then waiting until the far side has caught up to within
// kAhead bursts (what the reader's queue or the sockets dropped is not waited for beyond 100 ms).
void BM_DriverRtpOneWay(benchmark::State& state) {
  Link link;
  if (!link.up()) {
    state.SkipWithError("the two connections did not connect");
    link.down();
    return;
  }
  const uint64_t start = link.received.load();
  for (auto _ : state) {
    if (!link.write_burst()) {
      state.SkipWithError("write_rtp failed");
      break;
    }
    if (link.sent > kAhead * kBurst)
      link.wait_for(link.sent - kAhead * kBurst, std::chrono::steady_clock::now() + 100ms);
  }
  const uint64_t got = link.received.load() - start;
  state.SetItemsProcessed(static_cast<int64_t>(got));
  state.counters["datagrams_per_s"] =
      benchmark::Counter(static_cast<double>(got), benchmark::Counter::kIsRate);
  state.counters["not_arrived"] = static_cast<double>(link.sent - link.received.load());
  link.down();
}
BENCHMARK(BM_DriverRtpOneWay)->UseRealTime()->MinTime(3.0)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestrovan::webrtc
