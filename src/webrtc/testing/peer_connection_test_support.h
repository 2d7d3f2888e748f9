// Helpers of the tests that build whole peer connections: a handler that records what the driver
// reports and wakes the test thread, running operations on a scheduler, and offer, answer and
// trickled candidates between two of our connections. Waits follow events; their time limits
// only guard against a hang (a loaded sanitized build may be slow).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "webrtc/media/remote_track.h"
#include "webrtc/peer_connection.h"
#include "runtime/task_runtime.h"
#include "runtime/testing/test_support.h"

namespace kestrovan::webrtc::testing {

// The runtime's test helpers (start, eventually, LogCapture) are this namespace's too.
using namespace kestrovan::runtime::testing;

using namespace kestrovan::runtime;

inline constexpr auto kHangGuard = std::chrono::seconds(120);

// Wakes the test thread whenever a handler records something.
struct NewsSignal {
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t count = 0;

  void post() {
    {
      std::lock_guard lock(mutex);
      ++count;
    }
    changed.notify_all();
  }
  uint64_t seen() {
    std::lock_guard lock(mutex);
    return count;
  }
  // Waits for news after `since`; a short limit only re-checks what is polled.
  void wait_after(uint64_t since, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, limit, [&] { return count != since; });
  }
};

// Records what the driver reports, for the test thread to read.
class RecordingHandler final : public PeerConnectionEventHandler {
 public:
  explicit RecordingHandler(std::shared_ptr<NewsSignal> news = std::make_shared<NewsSignal>())
      : news(std::move(news)) {}

  Future<void> on_ice_candidate(RTCIceCandidate c) override {
    record([&] {
      candidates.push_back(c.to_json());
      timeline.push_back(std::string(ice_candidate_type_text(c.typ)));
      all_candidates.push_back(candidates.back());
    });
    co_return;
  }
  Future<void> on_ice_gathering_state_change(RTCIceGatheringState s) override {
    record([&] {
      if (s == RTCIceGatheringState::Complete)
        timeline.push_back("complete");
    });
    co_return;
  }
  Future<void> on_connection_state_change(RTCPeerConnectionState s) override {
    record([&] { states.push_back(s); });
    co_return;
  }
  Future<void> on_data_channel(std::shared_ptr<DataChannelHandle> c) override {
    record([&] { channels.push_back(std::move(c)); });
    co_return;
  }
  Future<void> on_track(std::shared_ptr<RemoteTrack> t) override {
    record([&] { tracks.push_back(std::move(t)); });
    co_return;
  }

  // The candidates not taken yet (the end marker has an empty text).
  std::vector<RTCIceCandidateInit> take_candidates() {
    std::lock_guard lock(mutex);
    return std::exchange(candidates, {});
  }
  // The types of the candidates in the order they came, and "complete" where gathering ended.
  std::vector<std::string> gathering_timeline() {
    std::lock_guard lock(mutex);
    return timeline;
  }
  std::vector<RTCIceCandidateInit> every_candidate() {
    std::lock_guard lock(mutex);
    return all_candidates;
  }
  bool reached(RTCPeerConnectionState s) {
    std::lock_guard lock(mutex);
    return std::find(states.begin(), states.end(), s) != states.end();
  }
  std::shared_ptr<DataChannelHandle> first_channel() {
    std::lock_guard lock(mutex);
    return channels.empty() ? nullptr : channels.front();
  }
  std::shared_ptr<RemoteTrack> first_track() {
    std::lock_guard lock(mutex);
    return tracks.empty() ? nullptr : tracks.front();
  }

  // Drops the handles it keeps: each holds its connection's shared state, which holds this
  // handler, so a test that is done lets go of them as an owner would.
  void forget() {
    std::lock_guard lock(mutex);
    channels.clear();
    tracks.clear();
  }

  std::shared_ptr<NewsSignal> news;
  std::mutex mutex;
  std::vector<RTCIceCandidateInit> candidates;
  std::vector<RTCIceCandidateInit> all_candidates;
  std::vector<std::string> timeline;
  std::vector<RTCPeerConnectionState> states;
  std::vector<std::shared_ptr<DataChannelHandle>> channels;
  std::vector<std::shared_ptr<RemoteTrack>> tracks;

 private:
  template <class F>
  void record(F f) {
    {
      std::lock_guard lock(mutex);
      f();
    }
    news->post();
  }
};

// Runs `f()` (a coroutine) on the scheduler and answers its result.
template <class F>
auto run(TaskScheduler& scheduler, F f) {
  using T = typename decltype(f())::value_type;
  std::optional<T> out;
  auto done = start(scheduler, [](F f, std::optional<T>& out) -> Task {
    out.emplace(co_await f());
  }(std::move(f), out));
  if (done.wait_for(kHangGuard) != std::future_status::ready) {
    // A hung operation would hang the test program too: fail it loudly instead.
    ADD_FAILURE() << "an operation did not finish within the hang guard";
    std::fprintf(stderr, "an operation did not finish within the hang guard\n");
    std::abort();
  }
  done.get();
  return std::move(*out);
}

// Polls `condition` until it holds or the hang guard passes.
inline bool eventually_guarded(const std::function<bool()>& condition) {
  return kestrovan::eventually(condition,
                               std::chrono::duration_cast<std::chrono::milliseconds>(kHangGuard),
                               std::chrono::milliseconds(1));
}

// Calls `step` whenever `news` has something new (and every 100 ms, for what is polled) until it
// answers true; false when the hang guard passes first.
inline bool until_news(NewsSignal& news, const std::function<bool()>& step) {
  using namespace std::chrono_literals;
  const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
  for (;;) {
    const uint64_t seen = news.seen();
    if (step())
      return true;
    if (std::chrono::steady_clock::now() > give_up)
      return false;
    news.wait_after(seen, 100ms);
  }
}

// Keepalives well inside the agent's silence limit (1 s after a selection): a pause of a loaded
// machine then does not make the agent give up a connection's only pair.
inline CoreSettings loopback_settings() {
  CoreSettings s;
  s.multicast_dns_mode = ice::MdnsMode::Disabled;
  s.ice_keepalive_interval = std::chrono::milliseconds(250);
  return s;
}

inline PeerConnectionBuilder loopback_builder(std::shared_ptr<PeerConnectionEventHandler> handler,
                                              RTCConfiguration configuration = {}) {
  auto b = peer_connection_builder_new();
  b = peer_connection_builder_with_runtime(std::move(b), std::make_shared<TaskRuntime>());
  b = peer_connection_builder_with_settings(std::move(b), loopback_settings());
  b = peer_connection_builder_with_configuration(std::move(b), std::move(configuration));
  b = peer_connection_builder_with_event_handler(std::move(b), std::move(handler));
  return peer_connection_builder_with_bind_addrs(std::move(b), {"127.0.0.1:0"});
}

// `a` offers, `b` answers, candidates trickle through both handlers (which share one signal)
// until both connections are connected.
inline bool connect_pair(TaskScheduler& scheduler,
                         PeerConnection& a,
                         RecordingHandler& ha,
                         PeerConnection& b,
                         RecordingHandler& hb) {
  auto offer = run(scheduler, [&] { return a.create_offer(); });
  if (!offer.ok() || !run(scheduler, [&] { return a.set_local_description(*offer); }).ok() ||
      !run(scheduler, [&] { return b.set_remote_description(*offer); }).ok())
    return false;
  auto answer = run(scheduler, [&] { return b.create_answer(); });
  if (!answer.ok() || !run(scheduler, [&] { return b.set_local_description(*answer); }).ok() ||
      !run(scheduler, [&] { return a.set_remote_description(*answer); }).ok())
    return false;
  auto trickle = [&](RecordingHandler& from, PeerConnection& to) {
    for (auto& c : from.take_candidates()) {
      if (c.candidate.empty())
        continue;
      EXPECT_TRUE(run(scheduler, [&] { return to.add_ice_candidate(c); }).ok()) << c.candidate;
    }
  };
  return until_news(*ha.news, [&] {
    trickle(ha, b);
    trickle(hb, a);
    return ha.reached(RTCPeerConnectionState::Connected) &&
           hb.reached(RTCPeerConnectionState::Connected);
  });
}

}  // namespace kestrovan::webrtc::testing
